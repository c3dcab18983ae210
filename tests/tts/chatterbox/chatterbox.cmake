# Chatterbox: shared tables and generator, tokenizer, sampling and alignment, and whole syntheses over the synthetic
# model folder (offline and from the loopback hub).
sonavex_add_test(chatterbox_tables_tests LABELS chatterbox
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxTablesTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox)
sonavex_add_test(chatterbox_tokenizer_tests LABELS chatterbox
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxTokenizerTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox)
sonavex_add_test(chatterbox_sampling_tests LABELS chatterbox
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxSamplingTests.cpp
  LIBS sonavex_tts_chatterbox)
