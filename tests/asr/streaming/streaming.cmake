sonavex_add_test(asr_streaming_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EncoderCacheManagerTests.cpp
  LIBS sonavex_asr_streaming)
sonavex_add_test(asr_streaming_commit_layer_tests LABELS streaming-window-eou recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommitLayerTests.cpp
  LIBS sonavex_asr_streaming)
