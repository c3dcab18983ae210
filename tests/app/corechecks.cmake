# The recorder's core checks: the packet builder, the settings suites, stepwise sample buffers and the power listing
# in-process; the whole "--core-test" run through the test host.
if(TARGET corvane_recorder)
  sonavex_add_test(app_core_check_unit_tests LABELS core-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoreChecksUnitTests.cpp
    LIBS corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen)
  sonavex_add_test(app_core_check_process_tests LABELS core-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CoreChecksProcessTests.cpp
    LIBS sonavex_test_support_corechecks corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen)
endif()
