# The streaming Sortformer diarizer over ten minutes of generated dialogue with the synthetic model.
sonavex_add_bench(bench_diarization SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiarizationBench.cpp
  LIBS sonavex_diarization_streaming sonavex_test_support_diarization)
