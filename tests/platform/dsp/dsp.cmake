sonavex_add_test(audio_dsp_tests LABELS audio platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DspTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MelFrontEndTests.cpp
  LIBS platform_dsp)
sonavex_add_test(blas_gate_tests LABELS audio platform speed-regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BlasGateTests.cpp
  LIBS platform_dsp)
