# The microphones: the hardware worker, snapshots, preference, routing and the monitor, the microphone input, and
# the sound-server layer against a private PulseAudio daemon.
if(TARGET corvane_recorder)
  sonavex_add_test(app_microphone_tests LABELS microphones
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioHardwareWorkerTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MicrophonesTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/MicrophoneInputTests.cpp
    LIBS corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen)
endif()
