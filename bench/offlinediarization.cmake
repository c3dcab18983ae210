# The offline Sortformer and LS-EEND diarizers over ten minutes of generated dialogue with synthetic models.
sonavex_add_bench(bench_offline_diarization SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineDiarizationBench.cpp
  LIBS sonavex_diarization_streaming sonavex_test_support_diarization)
