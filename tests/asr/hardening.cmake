# Faults found by trying the system with hostile input; label "hardening" runs every such test.
sonavex_add_test(hardening_tdt_tests LABELS hardening asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdtFinalFrameTests.cpp
  LIBS sonavex_asr sonavex_test_support_asr)
