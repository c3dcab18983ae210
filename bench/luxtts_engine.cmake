# LuxTTS prompt mel features against the tests' numpy recipe (found through the source folder compiled in).
sonavex_add_bench(bench_luxtts_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsEngineBench.cpp
  LIBS sonavex_tts_luxtts platform_system)
target_compile_definitions(bench_luxtts_engine PRIVATE
  SONAVEX_LUXTTS_MEL_PEER="${CMAKE_SOURCE_DIR}/tests/tts/peers/luxtts_mel.py")
