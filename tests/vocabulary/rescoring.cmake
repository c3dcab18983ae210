sonavex_add_test(vocabulary_rescorer_text_tests LABELS vocabulary-rescoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RescorerTextTests.cpp
  LIBS sonavex_vocabulary sonavex_test_support_rescoring)
sonavex_add_test(vocabulary_rescorer_tests LABELS vocabulary-rescoring recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RescorerTests.cpp
  LIBS sonavex_vocabulary sonavex_test_support_rescoring)
sonavex_add_test(vocabulary_boosting_session_tests LABELS vocabulary-rescoring
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/BoostingSessionTests.cpp
  LIBS sonavex_vocabulary sonavex_test_support_ctc sonavex_test_support_rescoring)
