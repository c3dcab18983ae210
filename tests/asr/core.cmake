sonavex_add_test(asr_core_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResultsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/LanguageFilterTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/StreamingInterfaceTests.cpp
  LIBS sonavex_asr)
sonavex_add_test(asr_tdt_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdtDecoderTests.cpp ${CMAKE_CURRENT_LIST_DIR}/JointInferenceTests.cpp
  LIBS sonavex_asr sonavex_test_support)
sonavex_add_test(asr_canary_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CanaryTests.cpp
  LIBS sonavex_asr sonavex_test_support)
sonavex_add_test(asr_canary_download_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CanaryDownloadTests.cpp
  LIBS sonavex_asr sonavex_hub sonavex_test_support)
sonavex_add_test(asr_language_models_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParakeetLanguageModelsTests.cpp
  LIBS sonavex_asr sonavex_hub sonavex_test_support)
