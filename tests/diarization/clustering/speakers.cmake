sonavex_add_test(diarization_segmentation_processor_tests LABELS speakers-vad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SegmentationProcessorTests.cpp
  LIBS sonavex_diarization_clustering sonavex_test_support_vad)
sonavex_add_test(diarization_speaker_records_tests LABELS speakers-vad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeakerRecordsTests.cpp
  LIBS sonavex_diarization_clustering platform_text)
sonavex_add_test(diarization_speaker_utilities_tests LABELS speakers-vad
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeakerUtilitiesTests.cpp
  LIBS sonavex_diarization_clustering)
sonavex_add_test(diarization_speaker_manager_tests LABELS speakers-vad recognition-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeakerManagerTests.cpp
  LIBS sonavex_diarization_clustering)
