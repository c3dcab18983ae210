# Chatterbox Nano: byte-level BPE tokenizer, sampler and capacity; whole syntheses over the synthetic Nano folder.
sonavex_add_test(chatterbox_nano_tests LABELS nano-neutts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxNanoTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox)
sonavex_add_test(chatterbox_nano_engine_tests LABELS nano-neutts WHOLE TIMEOUT 1200
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxNanoEngineTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox sonavex_test_support_hub)
set_tests_properties(chatterbox_nano_engine_tests PROPERTIES RESOURCE_LOCK chatterbox-memory)
