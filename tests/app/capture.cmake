# The meeting capture: against in-process fakes, and against a private PulseAudio daemon with the fake meeting
# application.
if(TARGET sonavex_test_support_capture)
  sonavex_add_test(app_capture_tests LABELS capture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/CaptureTests.cpp
    LIBS corvane_recorder sonavex_test_support_capture
    ENV QT_QPA_PLATFORM=offscreen)
endif()
