sonavex_add_bench(bench_mlruntime SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLRuntimeBench.cpp
  LIBS platform_ml sonavex_foundation sonavex_test_support)
