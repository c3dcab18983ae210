sonavex_add_test(asr_canary_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CanaryTests.cpp
  LIBS sonavex_asr_canary sonavex_test_support_asr)
sonavex_add_test(asr_canary_download_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CanaryDownloadTests.cpp
  LIBS sonavex_asr_canary sonavex_hub sonavex_test_support_asr sonavex_test_support_hub)
