# PocketTTS language packs: constants and errors, the constants and safetensors reader, feature-name discovery, the
# resource downloader and the model store.
sonavex_add_test(pockettts_constants_tests LABELS pockettts-packs synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsConstantsTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts platform_system)
sonavex_add_test(pockettts_keys_tests LABELS pockettts-packs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsKeysTests.cpp
  LIBS sonavex_tts_pocket)
sonavex_add_test(pockettts_downloader_tests LABELS pockettts-packs synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsDownloaderTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support_hub sonavex_hub platform_system)
sonavex_add_test(pockettts_store_tests LABELS pockettts-packs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsModelStoreTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support_hub sonavex_hub platform_system)
sonavex_add_test(pockettts_interrupted_download_tests LABELS pockettts-packs interrupted-downloads
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsInterruptedDownloadTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts sonavex_test_support_hub sonavex_hub platform_system)
