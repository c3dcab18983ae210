# Supertonic-3 synthesis: chunker, character front end, types, store and downloads, chain and manager.
sonavex_add_test(supertonic3_text_tests LABELS supertonic synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Supertonic3TextTests.cpp
  LIBS sonavex_tts_supertonic3 sonavex_test_support_supertonic3 platform_system)
sonavex_add_test(supertonic3_engine_tests LABELS supertonic synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Supertonic3EngineTests.cpp
  LIBS sonavex_tts_supertonic3 sonavex_test_support_supertonic3 sonavex_hub platform_net sonavex_test_support_hub)
