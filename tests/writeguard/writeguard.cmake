# The write guard, exercised in a spawned helper (the guard is irreversible and process-wide).
if(TARGET corvane_write_guard AND TARGET corvane_host_harness)
  add_executable(corvane-write-guard-probe ${CMAKE_CURRENT_LIST_DIR}/WriteGuardProbe.cpp)
  target_link_libraries(corvane-write-guard-probe PRIVATE corvane_write_guard)
  target_include_directories(corvane-write-guard-probe PRIVATE ${CMAKE_SOURCE_DIR})
  sonavex_add_test(write_guard_tests LABELS synthetic-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/WriteGuardTests.cpp
    LIBS corvane_host_harness platform_system
    DEFINES CORVANE_WRITE_GUARD_PROBE="$<TARGET_FILE:corvane-write-guard-probe>")
  add_dependencies(write_guard_tests corvane-write-guard-probe)
endif()
