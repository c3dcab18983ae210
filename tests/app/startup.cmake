# The recorder's start-up, host pipe, shared types and desktop layer. The process tests drive the real program
# through the test host (tests/host).
if(TARGET corvane_recorder)
  sonavex_add_test(app_startup_unit_tests LABELS app-startup recorder-faults last-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostPipeTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SharedTypesTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/StartupUnitTests.cpp ${CMAKE_CURRENT_LIST_DIR}/DesktopTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SettingsFileFaultTests.cpp
    LIBS corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen)
  add_executable(corvane_emit_from_threads ${CMAKE_CURRENT_LIST_DIR}/EmitFromThreads.cpp)
  target_link_libraries(corvane_emit_from_threads PRIVATE corvane_recorder)
  sonavex_add_test(app_startup_process_tests LABELS app-startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/StartupProcessTests.cpp
    LIBS corvane_host_harness
    ENV QT_QPA_PLATFORM=offscreen
    DEFINES CORVANE_EMIT_FROM_THREADS="$<TARGET_FILE:corvane_emit_from_threads>")
  add_dependencies(app_startup_process_tests corvane_emit_from_threads)
  sonavex_add_test(app_quit_question_tests LABELS app-startup structure
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/QuitQuestionTests.cpp
    LIBS corvane_host_harness
    ENV QT_QPA_PLATFORM=offscreen)
endif()
