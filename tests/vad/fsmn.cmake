# Its own program: the download test points the registry and the XDG data folder at temporary places.
sonavex_add_test(vad_fsmn_tests LABELS offline-recognizers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FsmnVadTests.cpp
  LIBS sonavex_vad sonavex_test_support_offline sonavex_test_support_hub sonavex_test_support)
