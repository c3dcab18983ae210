# NeuTTS: tokenizer, prompt, references and sampler; whole syntheses over the synthetic folder.
sonavex_add_test(neutts_tests LABELS nano-neutts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NeuTtsTests.cpp
  LIBS sonavex_tts_neutts sonavex_test_support_chatterbox)
