sonavex_add_test(asr_streaming_window_tests LABELS streaming-window-eou recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SlidingWindowConfigTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SlidingWindowRecognizerTests.cpp
  LIBS sonavex_asr_streaming_window sonavex_test_support_parakeet sonavex_test_support)
sonavex_add_test(asr_streaming_window_boosting_tests LABELS streaming-window-eou
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SlidingWindowBoostingTests.cpp
  LIBS sonavex_asr_streaming_window sonavex_hub sonavex_test_support_parakeet sonavex_test_support_ctc
       sonavex_test_support_hub)
