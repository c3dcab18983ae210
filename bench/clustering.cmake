# Centroid linkage (2000 x 256) against scipy and fastcluster, and the Hungarian solver (256 x 256) against scipy,
# in the same run. The peer script is found through the folder compiled in, so the program runs from anywhere.
sonavex_add_bench(bench_clustering SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClusteringBench.cpp
  LIBS fast_cluster_wrapper sonavex_diarization_clustering sonavex_test_support_clustering)
target_compile_definitions(bench_clustering PRIVATE SONAVEX_BENCH_PEERS_DIR="${CMAKE_CURRENT_LIST_DIR}/peers")
