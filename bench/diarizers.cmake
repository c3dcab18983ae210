# The chunked clustering diarizer over generated dialogue with the synthetic model pair.
sonavex_add_bench(bench_clustering_diarizers SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClusteringDiarizersBench.cpp
  LIBS sonavex_diarization_diarizers sonavex_test_support_diarizers sonavex_test_support_diarization)
