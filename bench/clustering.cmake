# Centroid linkage (2000 x 256) against scipy and fastcluster, and the Hungarian solver (256 x 256) against scipy,
# in the same run. Run from the source tree (or with SONAVEX_SOURCE_DIR set) so the peer script is found.
sonavex_add_bench(bench_clustering SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClusteringBench.cpp
  LIBS fast_cluster_wrapper sonavex_diarization_clustering sonavex_test_support_clustering)
