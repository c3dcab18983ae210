sonavex_add_test(asr_core_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ResultsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/LanguageFilterTests.cpp
  LIBS sonavex_asr)
