sonavex_add_test(vocabulary_spotter_tests LABELS vocabulary-spotting
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpotterTests.cpp
  LIBS sonavex_vocabulary sonavex_test_support_ctc)
sonavex_add_test(vocabulary_model_set_tests LABELS vocabulary-spotting
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelSetTests.cpp
  LIBS sonavex_vocabulary sonavex_hub sonavex_test_support_ctc sonavex_test_support_hub)
sonavex_add_test(vocabulary_file_tests LABELS vocabulary-spotting recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VocabularyFileTests.cpp
  LIBS sonavex_vocabulary)
sonavex_add_test(vocabulary_search_tests LABELS vocabulary-spotting recognition-faults toolkit-faults
  last-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SearchAndDecodingTests.cpp
  LIBS sonavex_vocabulary)
