sonavex_add_test(sonavex_hub_tests LABELS hub toolkit-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/HubErrorsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/HFClientTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ModelCacheTests.cpp ${CMAKE_CURRENT_LIST_DIR}/FileDownloaderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ModelHubDownloadTests.cpp ${CMAKE_CURRENT_LIST_DIR}/AssetDownloaderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ModelHubLoadTests.cpp
  LIBS sonavex_hub platform_net sonavex_test_support sonavex_test_support_hub)
sonavex_add_test(sonavex_hub_lock_tests LABELS hub structure toolkit-faults last-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FolderLockTests.cpp
  LIBS sonavex_hub platform_net sonavex_test_support sonavex_test_support_hub)
sonavex_add_test(sonavex_hub_interrupted_tests LABELS hub interrupted-downloads toolkit-faults last-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InterruptedDownloadTests.cpp
  LIBS sonavex_hub platform_net sonavex_test_support sonavex_test_support_hub)
