# VBx refinement (2000 x 128, 10 clusters, 20 iterations) against the numpy transcription of its updates, in the same
# run. The peer script is found through the source folder compiled into the clustering fixtures.
sonavex_add_bench(bench_offline_vbx SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineVBxBench.cpp
  LIBS sonavex_diarization_offline sonavex_test_support_clustering)
