sonavex_add_test(diarization_timeline_tests LABELS diarization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimelineTests.cpp
  LIBS sonavex_diarization_streaming)
sonavex_add_test(diarization_state_updater_tests LABELS diarization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StateUpdaterTests.cpp
  LIBS sonavex_diarization_streaming)
sonavex_add_test(diarization_sortformer_tests LABELS diarization recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SortformerDiarizerTests.cpp
  LIBS sonavex_diarization_streaming sonavex_test_support_diarization)
# Its own program: it points the process-wide registry at a loopback hub.
sonavex_add_test(diarization_hub_tests LABELS diarization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SortformerHubTests.cpp
  LIBS sonavex_diarization_streaming sonavex_test_support_diarization sonavex_test_support_hub)
sonavex_add_test(diarization_timeline_callback_tests LABELS diarization structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimelineCallbackTests.cpp
  LIBS sonavex_diarization_streaming)
sonavex_add_test(diarization_config_tests LABELS diarization structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SortformerConfigTests.cpp
  LIBS sonavex_diarization_streaming)
