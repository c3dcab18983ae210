sonavex_add_test(audio_dsp_tests LABELS audio platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DspTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MelFrontEndTests.cpp
  LIBS platform_dsp)
