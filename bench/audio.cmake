# The numpy peer script is found through the source folder compiled in, so the program runs from anywhere.
sonavex_add_bench(bench_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp
  LIBS sonavex_foundation platform_audio platform_system)
target_compile_definitions(bench_audio PRIVATE SONAVEX_BENCH_PEERS_DIR="${CMAKE_CURRENT_LIST_DIR}/peers")
