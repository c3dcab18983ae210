sonavex_add_bench(bench_foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/FoundationBench.cpp LIBS sonavex_foundation)
