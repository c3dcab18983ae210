sonavex_add_test(diarization_offline_sortformer_tests LABELS diarization-offline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineSortformerTests.cpp
  LIBS sonavex_diarization_streaming sonavex_test_support)
sonavex_add_test(diarization_lseend_tests LABELS diarization-offline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LSEENDTests.cpp
  LIBS sonavex_diarization_streaming sonavex_test_support)
sonavex_add_test(diarization_lseend_hub_tests LABELS diarization-offline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LSEENDHubTests.cpp
  LIBS sonavex_diarization_streaming sonavex_hub platform_net sonavex_test_support)
sonavex_add_test(diarization_offline_sortformer_hub_tests LABELS diarization-offline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineSortformerHubTests.cpp
  LIBS sonavex_diarization_streaming sonavex_hub platform_net sonavex_test_support)
