# PocketTTS: host time per frame step on the synthetic 6- and 24-layer packs (kernel time subtracted), and the cache
# copies (voice snapshot to float16, KV clone) against numpy in the same run.
sonavex_add_bench(bench_pockettts SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsBench.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts platform_ml platform_system)
target_compile_definitions(bench_pockettts PRIVATE SONAVEX_BENCH_PEERS_DIR="${CMAKE_CURRENT_LIST_DIR}/peers")
