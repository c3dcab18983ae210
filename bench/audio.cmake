# Run from the source tree (or with SONAVEX_SOURCE_DIR set) so the numpy peer script is found.
sonavex_add_bench(bench_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioBench.cpp
  LIBS sonavex_foundation platform_audio platform_system)
