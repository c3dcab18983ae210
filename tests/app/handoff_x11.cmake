# The hand-off's applications (frontmost, running by id) from the X11 desktop, under a private Xvfb that the program
# starts and stops by pid, with the application on xcb and the fake meeting application's windows as agents.
if(TARGET corvane_recorder)
  sonavex_add_test(app_handoff_x11_tests LABELS handoff
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandoffX11Tests.cpp
    LIBS corvane_recorder sonavex_test_support_screenshots
    ENV QT_QPA_PLATFORM=xcb CORVANE_FAKE_MEETING_APP=$<TARGET_FILE:corvane-fake-meeting-app>
        DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-handoff-bus
        LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/screenshots/lsan.supp)
  add_dependencies(app_handoff_x11_tests corvane-fake-meeting-app)
endif()
