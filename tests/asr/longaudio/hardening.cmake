# Faults found by trying the system with hostile input; label "hardening" runs every such test.
sonavex_add_test(hardening_long_audio_tests LABELS hardening asr-long
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DualDecodeCoverageTests.cpp
  LIBS sonavex_asr_longaudio sonavex_test_support_longaudio)
