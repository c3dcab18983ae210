# LuxTTS English front end: normaliser, lexicon and auxiliary tables, clause and text phonemizer, tokenizer.
sonavex_add_test(luxtts_text_tests LABELS luxtts-text synthesis-faults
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
# LuxTTS engine: prompt mel features, flow-matching chain, model store and manager.
sonavex_add_test(luxtts_mel_tests LABELS luxtts-synth
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsMelTests.cpp
  LIBS sonavex_tts_luxtts platform_system
  ENV LUXTTS_MEL_PEER=${CMAKE_CURRENT_LIST_DIR}/peers/luxtts_mel.py)
sonavex_add_test(luxtts_synthesis_tests LABELS luxtts-synth synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsSynthesisTests.cpp
  LIBS sonavex_tts_luxtts sonavex_test_support_luxtts)
sonavex_add_test(luxtts_engine_tests LABELS luxtts-synth
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsEngineTests.cpp
  LIBS sonavex_tts_luxtts sonavex_test_support_luxtts sonavex_hub platform_net sonavex_test_support_hub)
