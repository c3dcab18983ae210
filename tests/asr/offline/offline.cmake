sonavex_add_test(asr_offline_paraformer_tests LABELS offline-recognizers recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ParaformerTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ParaformerTimestampTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SenseVoiceTests.cpp
  LIBS sonavex_asr_offline sonavex_test_support_offline sonavex_test_support)
# Its own program: it points the registry and the XDG data folder at temporary places.
sonavex_add_test(asr_offline_download_tests LABELS offline-recognizers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OfflineDownloadTests.cpp
  LIBS sonavex_asr_offline sonavex_test_support_offline sonavex_test_support_hub sonavex_test_support)
sonavex_add_test(asr_offline_cohere_tests LABELS offline-recognizers recognition-faults synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CohereFrontEndTests.cpp ${CMAKE_CURRENT_LIST_DIR}/CohereDecoderTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/CoherePipelineTests.cpp
  LIBS sonavex_asr_offline sonavex_test_support_offline sonavex_test_support
  DEFINES SONAVEX_COHERE_PEERS_DIR="${CMAKE_CURRENT_LIST_DIR}/peers")
# Its own program: it points TMPDIR, the registry and the models folder at temporary places.
sonavex_add_test(asr_offline_ombrel_tests LABELS offline-recognizers recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/OmbrelTests.cpp
  LIBS sonavex_asr_offline sonavex_test_support_offline sonavex_test_support_hub sonavex_test_support)
