# One multilingual Chatterbox run's CPU work outside the models against numpy's standard_normal, in the same run.
sonavex_add_bench(bench_chatterbox SOURCES ${CMAKE_CURRENT_LIST_DIR}/ChatterboxBench.cpp LIBS sonavex_tts_chatterbox)
