sonavex_add_test(vad_types_tests LABELS speakers-vad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VadTypesTests.cpp
  LIBS sonavex_vad)
sonavex_add_test(vad_segmentation_tests LABELS speakers-vad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VadSegmentationTests.cpp
  LIBS sonavex_vad sonavex_test_support_vad sonavex_test_support_hub)
# Its own program: it points the process-wide registry and the XDG data folder at temporary places.
sonavex_add_test(vad_manager_tests LABELS speakers-vad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/VadManagerTests.cpp
  LIBS sonavex_vad sonavex_test_support_vad sonavex_test_support_hub)
