sonavex_add_test(audio_mel_tests LABELS audio speed-regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MelSpectrogramTests.cpp
  LIBS sonavex_foundation platform_audio platform_dsp)
sonavex_add_test(audio_converter_tests LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioConverterTests.cpp
  LIBS sonavex_foundation platform_audio)
sonavex_add_test(audio_stream_tests LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioStreamTests.cpp
  LIBS sonavex_foundation platform_audio)
sonavex_add_test(audio_source_tests LABELS audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SampleSourceTests.cpp ${CMAKE_CURRENT_LIST_DIR}/PostProcessingTests.cpp
  LIBS sonavex_foundation platform_audio)
sonavex_add_test(audio_stream_delivery_tests LABELS audio structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioStreamDeliveryTests.cpp
  LIBS sonavex_foundation platform_audio)
