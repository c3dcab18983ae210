# The punctuation commit layer's cost per partial transcript, with and without an update callback.
sonavex_add_bench(bench_commit_layer SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommitLayerBench.cpp
  LIBS sonavex_asr_streaming)
