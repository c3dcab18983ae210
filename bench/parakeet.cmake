sonavex_add_bench(bench_parakeet SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParakeetBench.cpp
  LIBS sonavex_asr_parakeet sonavex_test_support_parakeet)
