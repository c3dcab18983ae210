sonavex_add_test(clustering_linkage_tests LABELS clustering-core recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkageTests.cpp
  LIBS sonavex_diarization_clustering fast_cluster_wrapper)
sonavex_add_test(clustering_linkage_peer_tests LABELS clustering-core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LinkagePeerTests.cpp
  LIBS fast_cluster_wrapper sonavex_test_support_clustering)
sonavex_add_test(clustering_assignment_tests LABELS clustering-core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AssignmentTests.cpp
  LIBS sonavex_diarization_clustering sonavex_test_support_clustering)
sonavex_add_test(clustering_kmeans_tests LABELS clustering-core recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/KMeansTests.cpp
  LIBS sonavex_diarization_clustering)
sonavex_add_test(clustering_der_tests LABELS clustering-core recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DERTests.cpp
  LIBS sonavex_diarization_clustering)
sonavex_add_test(clustering_types_tests LABELS clustering-core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiarizerTypesTests.cpp
  LIBS sonavex_diarization_clustering platform_text)
