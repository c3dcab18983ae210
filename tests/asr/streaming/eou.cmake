sonavex_add_test(asr_streaming_eou_tests LABELS streaming-window-eou
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RnntDecoderTests.cpp ${CMAKE_CURRENT_LIST_DIR}/EouRecognizerTests.cpp
  LIBS sonavex_asr_streaming_eou sonavex_test_support_eou sonavex_test_support_hub sonavex_hub)
