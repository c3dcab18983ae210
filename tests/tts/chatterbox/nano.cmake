# Chatterbox Nano: byte-level BPE tokenizer, sampler and capacity; whole syntheses over the synthetic Nano folder.
sonavex_add_test(chatterbox_nano_tests LABELS nano-neutts synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxNanoTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox)
sonavex_add_test(chatterbox_nano_engine_tests LABELS nano-neutts WHOLE TIMEOUT 1200
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxNanoEngineTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_test_support_chatterbox sonavex_test_support_hub)
# Parity of the byte-level BPE tokenizers with a Python reference (python3-regex) that trains its merges at test time.
sonavex_add_test(byte_level_bpe_parity_tests LABELS nano-neutts WHOLE TIMEOUT 1200
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ByteLevelBpeParityTests.cpp
  LIBS sonavex_tts_chatterbox sonavex_tts_neutts tokenizer_test_corpus platform_system)
