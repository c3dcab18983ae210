sonavex_add_test(audio_platform_tests LABELS audio platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlatformAudioTests.cpp
  LIBS platform_audio platform_system)
