# Its own program: the download test points the registry and the XDG data folder at temporary places.
sonavex_add_test(diarization_campplus_tests LABELS offline-recognizers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CampPlusTests.cpp
  LIBS sonavex_diarization_campplus sonavex_test_support_offline sonavex_test_support_hub sonavex_test_support)
