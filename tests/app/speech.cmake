# The recorder's speech processing: rolling audio buffers, stream diarization, the speech processor, the Frontier
# engine and its language check and alignment.
if(TARGET sonavex_test_support_app)
  sonavex_add_test(app_speech_tests LABELS speech-processor
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RollingAudioTests.cpp ${CMAKE_CURRENT_LIST_DIR}/FrontierAlignmentTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/SpeechTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SpeechProcessorTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/FrontierSpeechTests.cpp
    LIBS sonavex_test_support_app
    ENV QT_QPA_PLATFORM=offscreen)
endif()

# The "--models" check mode of the program, run through the test host against a loopback hub.
if(TARGET sonavex_test_support_app)
  sonavex_add_test(app_models_check_tests LABELS speech-processor last-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelsCheckProcessTests.cpp
    LIBS corvane_host_harness sonavex_test_support_app
    ENV QT_QPA_PLATFORM=offscreen
    DEFINES CORVANE_RECORDER_FIXTURES="$<TARGET_FILE:corvane-recorder-fixtures>")
  add_dependencies(app_models_check_tests corvane-recorder-fixtures)
endif()

# A model download killed part-way through the "--models" check, then the next runs without and with downloads.
if(TARGET sonavex_test_support_app)
  sonavex_add_test(app_interrupted_download_tests LABELS speech-processor interrupted-downloads
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/InterruptedModelDownloadTests.cpp
    LIBS corvane_host_harness sonavex_test_support_app
    ENV QT_QPA_PLATFORM=offscreen
    DEFINES CORVANE_RECORDER_FIXTURES="$<TARGET_FILE:corvane-recorder-fixtures>")
  add_dependencies(app_interrupted_download_tests corvane-recorder-fixtures)
endif()
