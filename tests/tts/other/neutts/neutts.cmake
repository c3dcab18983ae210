# NeuTTS: tokenizer, prompt, references and sampler; whole syntheses over the synthetic folder.
sonavex_add_test(neutts_tests LABELS nano-neutts synthesis-faults last-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NeuTtsTests.cpp
  LIBS sonavex_tts_neutts sonavex_test_support_chatterbox)
sonavex_add_test(neutts_engine_tests LABELS nano-neutts WHOLE TIMEOUT 1200
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NeuTtsEngineTests.cpp
  LIBS sonavex_tts_neutts sonavex_test_support_chatterbox sonavex_test_support_hub)
