sonavex_add_test(vocabulary_spotter_tests LABELS vocabulary-spotting
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpotterTests.cpp
  LIBS sonavex_vocabulary sonavex_test_support_ctc)
