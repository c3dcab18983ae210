# StyleTTS2 reference mel against the tests' numpy recipe (found through the source folder compiled in).
sonavex_add_bench(bench_styletts2 SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2Bench.cpp
  LIBS sonavex_tts_styletts2 platform_system)
target_compile_definitions(bench_styletts2 PRIVATE
  SONAVEX_STYLETTS2_MEL_PEER="${CMAKE_SOURCE_DIR}/tests/tts/styletts2/peers/styletts2_mel.py")
