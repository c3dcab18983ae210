# Offline diarization stages: configuration, segmentation, model set, embeddings, PLDA, VBx and reconstruction.
sonavex_add_test(clustering_stages_config_tests LABELS clustering-stages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineConfigTests.cpp
  LIBS sonavex_diarization_offline)
