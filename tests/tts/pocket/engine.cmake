# PocketTTS engine: frame streams, sessions, one-shot synthesis and the manager.
sonavex_add_test(pockettts_engine_tests LABELS pockettts-engine synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsEngineTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support_hub sonavex_hub platform_system)
sonavex_add_test(pockettts_cloning_tests LABELS pockettts-engine synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsCloningTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support_hub sonavex_hub platform_system)
