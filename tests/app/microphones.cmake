# The microphones: the hardware worker, snapshots, preference, routing and the monitor, the microphone input, and
# the sound-server layer against a private PulseAudio daemon.
if(TARGET corvane_recorder)
  sonavex_add_test(app_microphone_tests LABELS microphones
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioHardwareWorkerTests.cpp ${CMAKE_CURRENT_LIST_DIR}/MicrophonesTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/MicrophoneInputTests.cpp
    LIBS corvane_recorder sonavex_test_support_capture
    ENV QT_QPA_PLATFORM=offscreen)
endif()

# Against a private PulseAudio daemon (skips with the reason when the daemon cannot start at all).
if(TARGET corvane_recorder AND TARGET sonavex_test_support_pulse)
  sonavex_add_test(app_microphone_pulse_tests LABELS microphones
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MicrophonePulseTests.cpp
    LIBS corvane_recorder sonavex_test_support_capture sonavex_test_support_pulse
    ENV QT_QPA_PLATFORM=offscreen)
endif()
