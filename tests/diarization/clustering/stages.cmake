# Offline diarization stages: configuration, segmentation, model set, embeddings, PLDA, VBx and reconstruction.
sonavex_add_test(clustering_stages_config_tests LABELS clustering-stages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineConfigTests.cpp
  LIBS sonavex_diarization_offline)
sonavex_add_test(clustering_stages_segmentation_tests LABELS clustering-stages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineSegmentationTests.cpp
  LIBS sonavex_diarization_offline sonavex_test_support_stages sonavex_test_support_diarization)
sonavex_add_test(clustering_stages_vbx_tests LABELS clustering-stages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineVBxTests.cpp
  LIBS sonavex_diarization_offline sonavex_test_support_clustering)
sonavex_add_test(clustering_stages_models_tests LABELS clustering-stages recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineModelsTests.cpp
  LIBS sonavex_diarization_offline sonavex_hub platform_net sonavex_test_support_stages sonavex_test_support_hub)
sonavex_add_test(clustering_stages_embedding_tests LABELS clustering-stages recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineEmbeddingTests.cpp
  LIBS sonavex_diarization_offline sonavex_test_support_stages sonavex_test_support_diarization)
sonavex_add_test(clustering_stages_reconstruction_tests LABELS clustering-stages recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineReconstructionTests.cpp
  LIBS sonavex_diarization_offline)
sonavex_add_test(clustering_stages_end_to_end_tests LABELS clustering-stages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineStagesEndToEndTests.cpp
  LIBS sonavex_diarization_offline sonavex_test_support_stages sonavex_test_support_diarization)
