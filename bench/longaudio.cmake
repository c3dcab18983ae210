sonavex_add_bench(bench_long_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/LongAudioBench.cpp
  LIBS sonavex_asr sonavex_test_support)
