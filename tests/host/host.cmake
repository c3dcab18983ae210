# The test host: a library for the application's process tests and the corvane-host program that scripts/run uses.
if(TARGET corvane-recorder)
  add_library(corvane_host_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/HostHarness.cpp)
  target_include_directories(corvane_host_harness PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(corvane_host_harness PUBLIC platform_system platform_text util)
  target_compile_definitions(corvane_host_harness PRIVATE
    CORVANE_RECORDER_PATH="$<TARGET_FILE:corvane-recorder>")
  add_dependencies(corvane_host_harness corvane-recorder)

  add_executable(corvane-host ${CMAKE_CURRENT_LIST_DIR}/HostMain.cpp)
  target_link_libraries(corvane-host PRIVATE corvane_host_harness)
endif()

# The recorder with the fixture kernels registered, for process tests of the model-backed check modes and for
# `corvane-host --synthetic` (what scripts/run starts by default).
if(TARGET corvane-recorder AND TARGET sonavex_test_support_app)
  add_executable(corvane-recorder-fixtures ${CMAKE_CURRENT_LIST_DIR}/FixtureRecorderMain.cpp)
  target_link_libraries(corvane-recorder-fixtures PRIVATE corvane_recorder sonavex_test_support_app
    sonavex_test_support_synthetic)
  target_link_libraries(corvane-host PRIVATE sonavex_test_support_synthetic)
  target_compile_definitions(corvane-host PRIVATE
    CORVANE_RECORDER_FIXTURES="$<TARGET_FILE:corvane-recorder-fixtures>")
  add_dependencies(corvane-host corvane-recorder-fixtures)
endif()

# What scripts/run starts with no arguments, run as a person would at its prompt (Ctrl-C and an unanswered quit
# included), and every example of the README run as typed through scripts/run over the programs of this tree.
if(TARGET corvane-recorder-fixtures)
  find_program(SONAVEX_PYTHON3 python3 REQUIRED)
  add_test(NAME host_synthetic_run_tests
    COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/SyntheticRunTests.py $<TARGET_FILE:corvane-host>)
  add_test(NAME readme_examples_tests
    COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/ReadmeExamplesTests.py ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  set_tests_properties(host_synthetic_run_tests readme_examples_tests PROPERTIES LABELS "build;newcomer" TIMEOUT 900
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp")
endif()

# A newcomer's configure: the known optimiser false positives left out, and a second configure rebuilds nothing.
find_program(SONAVEX_PYTHON3 python3 REQUIRED)
add_test(NAME newcomer_build_tests
  COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/NewcomerBuildTests.py ${CMAKE_SOURCE_DIR})
set_tests_properties(newcomer_build_tests PROPERTIES LABELS "build;newcomer" TIMEOUT 300)

# scripts/setup, which every scripts/run and scripts/test starts with: one package query, apt-get only for what is
# missing (dpkg-query, apt-get and sudo stubbed).
add_test(NAME setup_script_tests
  COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/SetupScriptTests.py ${CMAKE_SOURCE_DIR})
set_tests_properties(setup_script_tests PROPERTIES LABELS "build;newcomer" TIMEOUT 120)
