# Faults found by trying the toolkit and the recorder with hostile input: one test per fault, each beside the area
# label it belongs to, so `ctest -L hardening` runs them all.
if(TARGET corvane-recorder)
  sonavex_add_test(hardening_host_pipe_tests LABELS hardening app-startup
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HostPipeNestingTests.cpp
    LIBS corvane_recorder corvane_host_harness
    ENV QT_QPA_PLATFORM=offscreen)
endif()
sonavex_add_test(hardening_asr_tests LABELS hardening asr asr-long
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DualDecodeCoverageTests.cpp ${CMAKE_CURRENT_LIST_DIR}/TdtFinalFrameTests.cpp
  LIBS sonavex_asr sonavex_test_support)
sonavex_add_test(hardening_diarization_tests LABELS hardening diarization
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LSEENDMetadataTests.cpp
  LIBS sonavex_diarization_streaming)
sonavex_add_test(hardening_audio_tests LABELS hardening audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioFileLengthTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ConversionSizeTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/AudioStreamTimeTests.cpp
  LIBS sonavex_foundation platform_audio platform_system)
sonavex_add_test(hardening_files_tests LABELS hardening foundation hub
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FolderAsFileTests.cpp
  LIBS platform_system sonavex_foundation sonavex_hub)
