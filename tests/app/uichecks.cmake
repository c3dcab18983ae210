# The interface checks (`--ui-test`) on a real overlay, drawer, review panel and setup wizard, offscreen; the window
# capture helper under a private Xvfb.
if(TARGET corvane_recorder)
  sonavex_add_test(app_ui_check_tests LABELS ui-checks recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UiChecksTests.cpp ${CMAKE_CURRENT_LIST_DIR}/RecapDrawerChecksTests.cpp
    LIBS corvane_recorder sonavex_test_support_uichecks sonavex_test_support_overlay sonavex_test_support_app
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# `--ui-test` end to end and the capture helper, under a private Xvfb with session and accessibility buses (the
# desktop-session script starts them and stops them by pid); Qt on xcb, so window ids, sheets and captures are real.
if(TARGET corvane-recorder)
  find_package(X11 REQUIRED)
  add_executable(app_ui_check_run_tests ${CMAKE_CURRENT_LIST_DIR}/UiCheckRunTests.cpp)
  target_link_libraries(app_ui_check_run_tests PRIVATE corvane_host_harness sonavex_test_support_uichecks
    GTest::gtest_main X11::X11)
  target_include_directories(app_ui_check_run_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(app_ui_check_run_tests PRIVATE
    CORVANE_SCREENCAPTURE_PATH="$<TARGET_FILE:corvane-screencapture>")
  add_dependencies(app_ui_check_run_tests corvane-recorder corvane-screencapture)
  add_test(NAME app_ui_check_run_tests
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/handoff/desktop-session.sh $<TARGET_FILE:app_ui_check_run_tests>)
  set_tests_properties(app_ui_check_run_tests PROPERTIES LABELS ui-checks TIMEOUT 600 ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp")
endif()
