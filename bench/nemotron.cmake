sonavex_add_bench(bench_nemotron SOURCES ${CMAKE_CURRENT_LIST_DIR}/NemotronBench.cpp
  LIBS sonavex_asr_nemotron sonavex_test_support_nemotron)
