# PocketTTS generation core: text chunking, KV cache and transformer steps, seeded noise, Mimi decoding, chunk
# generation and the state engine.
sonavex_add_test(pockettts_text_tests LABELS pockettts-generation synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsTextTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts platform_text)
sonavex_add_test(pockettts_steps_tests LABELS pockettts-generation synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsStepsTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support platform_ml platform_system)
sonavex_add_test(pockettts_chunk_tests LABELS pockettts-generation synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsChunkGenerationTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support_hub sonavex_hub platform_system)
sonavex_add_test(pockettts_state_engine_tests LABELS pockettts-generation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsStateEngineTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts platform_ml platform_system)
