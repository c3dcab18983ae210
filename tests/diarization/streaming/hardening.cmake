# Faults found by trying the system with hostile input; label "hardening" runs every such test.
sonavex_add_test(hardening_lseend_tests LABELS hardening diarization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LSEENDMetadataTests.cpp
  LIBS sonavex_diarization_streaming)
