# Faults found by trying the system with hostile input; label "hardening" runs every such test.
if(TARGET corvane_recorder)
  sonavex_add_test(hardening_host_pipe_tests LABELS hardening app-startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostPipeNestingTests.cpp
    LIBS corvane_recorder corvane_host_harness
    ENV QT_QPA_PLATFORM=offscreen)
endif()
