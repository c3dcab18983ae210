sonavex_add_test(nemotron_config_tests LABELS nemotron recognition-faults toolkit-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConfigTests.cpp
  LIBS sonavex_asr_nemotron sonavex_test_support)
sonavex_add_test(nemotron_english_tests LABELS nemotron recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnglishEngineTests.cpp
  LIBS sonavex_asr_nemotron sonavex_hub sonavex_test_support_nemotron sonavex_test_support_hub)
sonavex_add_test(nemotron_multilingual_setup_tests LABELS nemotron
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultilingualSetupTests.cpp
  LIBS sonavex_asr_nemotron sonavex_test_support_nemotron)
sonavex_add_test(nemotron_bias_tests LABELS nemotron
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VocabularyBiasTests.cpp
  LIBS sonavex_asr_nemotron sonavex_test_support_nemotron)
sonavex_add_test(nemotron_multilingual_streaming_tests LABELS nemotron-multilingual recognition-faults toolkit-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultilingualStreamingTests.cpp
  LIBS sonavex_asr_nemotron sonavex_test_support_nemotron)
sonavex_add_test(nemotron_multilingual_download_tests LABELS nemotron-multilingual
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultilingualDownloadTests.cpp
  LIBS sonavex_asr_nemotron sonavex_hub sonavex_test_support_nemotron sonavex_test_support_hub)
