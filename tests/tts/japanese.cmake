sonavex_add_test(tts_japanese_dictionary_tests LABELS tts-japanese
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JapaneseDictionaryTests.cpp
  LIBS sonavex_tts_frontend_japanese sonavex_test_support_japanese)
sonavex_add_test(tts_japanese_tokenizer_tests LABELS tts-japanese
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JapaneseTokenizerTests.cpp
  LIBS sonavex_tts_frontend_japanese sonavex_test_support_japanese)
sonavex_add_test(tts_japanese_cutlet_tests LABELS tts-japanese
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JapaneseCutletTests.cpp
  LIBS sonavex_tts_frontend_japanese sonavex_test_support_japanese)
sonavex_add_test(tts_japanese_g2p_tests LABELS tts-japanese synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/JapaneseG2PTests.cpp
  LIBS sonavex_tts_frontend_japanese sonavex_test_support_japanese)
