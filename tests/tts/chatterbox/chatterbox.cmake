# Chatterbox: shared tables and generator, tokenizer, sampling and alignment, and whole syntheses over the synthetic
# model folder (offline and from the loopback hub).
sonavex_add_test(chatterbox_tables_tests LABELS chatterbox synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxTablesTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox)
sonavex_add_test(chatterbox_tokenizer_tests LABELS chatterbox synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxTokenizerTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox)
sonavex_add_test(chatterbox_sampling_tests LABELS chatterbox synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxSamplingTests.cpp
  LIBS sonavex_tts_chatterbox)
# Each synthesis holds a fixed-size key/value state; under the sanitizers the program peaks at about 1.4 GB, and it
# runs beside the other engine programs (with the Nano and NeuTTS ones, about 3.5 GB together).
sonavex_add_test(chatterbox_engine_tests LABELS chatterbox WHOLE TIMEOUT 1200
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxEngineTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox sonavex_test_support_hub)
