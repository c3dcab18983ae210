# The synthetic meeting and soak checks: speech to buffers, in-memory rendering, scoring and verdicts, and the
# "--self-test" and "--soak-test" modes of the program with the fixture kernels.
if(TARGET sonavex_test_support_synthetic)
  sonavex_add_test(synthetic_check_process_tests LABELS synthetic-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SyntheticCheckProcessTests.cpp
    LIBS corvane_host_harness sonavex_test_support_synthetic
    ENV QT_QPA_PLATFORM=offscreen
    TIMEOUT 3600
    DEFINES CORVANE_RECORDER_FIXTURES="$<TARGET_FILE:corvane-recorder-fixtures>")
  add_dependencies(synthetic_check_process_tests corvane-recorder-fixtures)
endif()

# Speech to buffers (real espeak-ng and scripted streams), scoring and verdicts, in-process.
if(TARGET sonavex_test_support_synthetic)
  sonavex_add_test(synthetic_check_unit_tests LABELS synthetic-checks recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MemorySpeechTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SyntheticVerdictTests.cpp
    LIBS sonavex_test_support_synthetic
    ENV QT_QPA_PLATFORM=offscreen)
endif()
