sonavex_add_test(asr_streaming_unified_tests LABELS streaming-unified speed-regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UnifiedFrontEndTests.cpp ${CMAKE_CURRENT_LIST_DIR}/UnifiedDecoderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/StreamingUnifiedRecognizerTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/UnifiedOfflineRecognizerTests.cpp
  LIBS sonavex_asr_streaming_unified sonavex_test_support_unified sonavex_test_support)
sonavex_add_test(asr_streaming_catalogue_tests LABELS streaming-unified
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamingCatalogueTests.cpp
  LIBS sonavex_asr_streaming_catalogue sonavex_test_support_unified sonavex_test_support_eou
       sonavex_test_support_nemotron sonavex_test_support_hub sonavex_test_support)
sonavex_add_test(asr_streaming_session_registry_tests LABELS streaming-unified
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SessionRegistryTests.cpp
  LIBS sonavex_asr_streaming_catalogue sonavex_test_support_parakeet sonavex_test_support)
sonavex_add_test(asr_streaming_unified_boosting_tests LABELS streaming-unified
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/UnifiedBoostingTests.cpp
  LIBS sonavex_asr_streaming_unified sonavex_test_support_unified sonavex_test_support_ctc sonavex_test_support)
