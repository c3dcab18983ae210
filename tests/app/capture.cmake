# The meeting capture: against in-process fakes, and against a private PulseAudio daemon with the fake meeting
# application.
if(TARGET sonavex_test_support_capture)
  sonavex_add_test(app_capture_tests LABELS capture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CaptureTests.cpp
    LIBS corvane_recorder sonavex_test_support_capture
    ENV QT_QPA_PLATFORM=offscreen)
endif()

# Against a private PulseAudio daemon (skips with the reason when the daemon cannot start at all).
if(TARGET sonavex_test_support_capture AND TARGET sonavex_test_support_pulse)
  sonavex_add_test(app_capture_pulse_tests LABELS capture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CapturePulseTests.cpp
    LIBS corvane_recorder sonavex_test_support_capture sonavex_test_support_pulse
    ENV QT_QPA_PLATFORM=offscreen CORVANE_FAKE_MEETING_APP=$<TARGET_FILE:corvane-fake-meeting-app>)
  add_dependencies(app_capture_pulse_tests corvane-fake-meeting-app)
endif()
