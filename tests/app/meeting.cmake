# The meeting: phases and the sleep-prevention activity (against private buses with a fake login1 and ScreenSaver).
if(TARGET corvane_recorder)
  sonavex_add_test(app_meeting_phase_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingPhasesTests.cpp
    LIBS corvane_recorder sonavex_test_support_overlay sonavex_test_support_dbus
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
  sonavex_add_test(app_meeting_no_bus_tests LABELS meeting
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeetingNoBusTests.cpp
    LIBS corvane_recorder)
endif()
