# Kokoro synthesis: fixed data and conversions, the English phonemizer, the cache repair on the loopback hub, and
# whole syntheses of the three variants from an empty cache.
sonavex_add_test(tts_kokoro_data_tests LABELS kokoro
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KokoroDataTests.cpp
  LIBS sonavex_tts_kokoro sonavex_test_support)
sonavex_add_test(tts_kokoro_english_phonemizer_tests LABELS kokoro synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KokoroEnglishPhonemizerTests.cpp
  LIBS sonavex_tts_kokoro sonavex_test_support)
sonavex_add_test(tts_kokoro_migration_tests LABELS kokoro synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KokoroMigrationTests.cpp
  LIBS sonavex_tts_kokoro sonavex_test_support_kokoro sonavex_test_support_hub)
sonavex_add_test(tts_kokoro_engine_tests LABELS kokoro
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KokoroEngineTests.cpp
  LIBS sonavex_tts_kokoro sonavex_test_support_kokoro sonavex_test_support_hub)
