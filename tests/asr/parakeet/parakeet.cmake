sonavex_add_test(parakeet_text_tests LABELS parakeet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TokenTextTests.cpp ${CMAKE_CURRENT_LIST_DIR}/WindowSeamTests.cpp
  LIBS sonavex_asr_parakeet)
sonavex_add_test(parakeet_engine_tests LABELS parakeet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelLoadingTests.cpp ${CMAKE_CURRENT_LIST_DIR}/EngineTests.cpp
  LIBS sonavex_asr_parakeet sonavex_test_support_parakeet)
sonavex_add_test(parakeet_download_tests LABELS parakeet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DownloadTests.cpp
  LIBS sonavex_asr_parakeet sonavex_hub sonavex_test_support_parakeet sonavex_test_support_hub)
sonavex_add_test(asr_language_models_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParakeetLanguageModelsTests.cpp
  LIBS sonavex_asr_parakeet sonavex_hub sonavex_test_support sonavex_test_support_hub)
sonavex_add_test(parakeet_model_swap_tests LABELS parakeet structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelSwapRaceTests.cpp
  LIBS sonavex_asr_parakeet sonavex_test_support_parakeet)
