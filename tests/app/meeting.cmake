# The meeting: phases and the sleep-prevention activity (against private buses with a fake login1 and ScreenSaver),
# and the meeting run (start, live words, stop, naming, transcript, cancellation and capture failure) over capture
# fakes fed designed audio and a speech processor over the synthetic models.
if(TARGET corvane_recorder)
  sonavex_add_test(app_meeting_phase_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingPhasesTests.cpp
    LIBS corvane_recorder sonavex_test_support_overlay sonavex_test_support_dbus
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
  sonavex_add_test(app_meeting_no_bus_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingNoBusTests.cpp
    LIBS corvane_recorder)
  sonavex_add_test(app_meeting_run_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingRunTests.cpp
    LIBS sonavex_test_support_meeting
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp
        DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-session
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/corvane-system)
  # A signal during a meeting: the buffered audio is transcribed within the bound, then "transcript" and one "exit".
  sonavex_add_test(app_meeting_signal_tests LABELS meeting recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingSignalTests.cpp
    LIBS sonavex_test_support_meeting
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp
        DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-session
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/corvane-system)
  sonavex_add_test(app_meeting_power_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingPowerTests.cpp
    LIBS sonavex_test_support_meeting sonavex_test_support_dbus
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# The default target on the X11 desktop: a private Xvfb with the fake meeting application's windows.
if(TARGET sonavex_test_support_screenshots)
  sonavex_add_test(app_meeting_x11_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingTargetX11Tests.cpp
    LIBS corvane_recorder sonavex_test_support_screenshots
    ENV QT_QPA_PLATFORM=xcb CORVANE_FAKE_MEETING_APP=$<TARGET_FILE:corvane-fake-meeting-app>
        DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-meeting-bus
        DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/corvane-meeting-bus
        LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/screenshots/lsan.supp)
  add_dependencies(app_meeting_x11_tests corvane-fake-meeting-app)
endif()
