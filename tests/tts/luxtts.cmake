# LuxTTS English front end: normaliser, lexicon and auxiliary tables, clause and text phonemizer, tokenizer.
sonavex_add_test(luxtts_text_tests LABELS luxtts-text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsNormalizerTests.cpp
  LIBS sonavex_tts_luxtts platform_text)
sonavex_add_test(luxtts_lexicon_tests LABELS luxtts-text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsLexiconTests.cpp
  LIBS sonavex_tts_luxtts sonavex_test_support_luxtts platform_system)
sonavex_add_test(luxtts_clause_tests LABELS luxtts-text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsClauseTests.cpp
  LIBS sonavex_tts_luxtts sonavex_test_support_luxtts)
sonavex_add_test(luxtts_tokenizer_tests LABELS luxtts-text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsTokenizerTests.cpp
  LIBS sonavex_tts_luxtts sonavex_test_support_luxtts)
sonavex_add_test(luxtts_phonemize_tests LABELS luxtts-text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsTextTests.cpp
  LIBS sonavex_tts_luxtts sonavex_test_support_luxtts)
