# Kokoro's stage-boundary tensor conversions against numpy's astype in the same run.
sonavex_add_bench(bench_kokoro SOURCES ${CMAKE_CURRENT_LIST_DIR}/KokoroBench.cpp
  LIBS sonavex_tts_kokoro platform_ml platform_system)
