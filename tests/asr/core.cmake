sonavex_add_test(asr_core_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResultsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/LanguageFilterTests.cpp
  LIBS sonavex_asr)
sonavex_add_test(asr_tdt_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TdtDecoderTests.cpp ${CMAKE_CURRENT_LIST_DIR}/JointInferenceTests.cpp
  LIBS sonavex_asr sonavex_test_support_asr)
