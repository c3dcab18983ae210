sonavex_add_test(asr_streaming_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EncoderCacheManagerTests.cpp
  LIBS sonavex_asr_streaming)
