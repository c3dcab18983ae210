# The Mandarin front end: number normaliser, syllables and sandhi, table parsers, Jieba against jieba.finalseg,
# g2pW and the grapheme-to-phoneme pipeline.
sonavex_add_test(tts_mandarin_text_tests LABELS tts-mandarin synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MandarinTextTests.cpp
  LIBS sonavex_tts_mandarin)
sonavex_add_test(tts_mandarin_tables_tests LABELS tts-mandarin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MandarinTablesTests.cpp
  LIBS sonavex_tts_mandarin sonavex_test_support_mandarin)
sonavex_add_test(tts_mandarin_jieba_peer_tests LABELS tts-mandarin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MandarinJiebaPeerTests.cpp
  LIBS sonavex_tts_mandarin sonavex_test_support_mandarin)
sonavex_add_test(tts_mandarin_g2p_tests LABELS tts-mandarin synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MandarinG2PTests.cpp
  LIBS sonavex_tts_mandarin sonavex_test_support_mandarin)
