# The synthetic meeting and soak checks: speech to buffers, in-memory rendering, scoring and verdicts, and the
# "--self-test" and "--soak-test" modes of the program with the fixture kernels. The soak is a test of its own so that
# a parallel run starts it beside the self-test's cases rather than after them.
if(TARGET sonavex_test_support_synthetic)
  # Runs of the fixture recorder in a check mode, shared by the two programs.
  add_library(synthetic_check_runs STATIC ${CMAKE_CURRENT_LIST_DIR}/SyntheticCheckRun.cpp)
  target_link_libraries(synthetic_check_runs PUBLIC corvane_host_harness sonavex_test_support_synthetic)
  target_compile_definitions(synthetic_check_runs PRIVATE
    CORVANE_RECORDER_FIXTURES="$<TARGET_FILE:corvane-recorder-fixtures>")
  add_dependencies(synthetic_check_runs corvane-recorder-fixtures)

  sonavex_add_test(synthetic_check_process_tests LABELS synthetic-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SyntheticCheckProcessTests.cpp
    LIBS synthetic_check_runs
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 1800)
  sonavex_add_test(synthetic_soak_process_tests LABELS synthetic-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SyntheticSoakProcessTests.cpp
    LIBS synthetic_check_runs
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 3600)
endif()

# Speech to buffers (real espeak-ng and scripted streams), scoring and verdicts, in-process.
if(TARGET sonavex_test_support_synthetic)
  sonavex_add_test(synthetic_check_unit_tests LABELS synthetic-checks recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MemorySpeechTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SyntheticVerdictTests.cpp
    LIBS sonavex_test_support_synthetic
    ENV QT_QPA_PLATFORM=offscreen)
endif()
