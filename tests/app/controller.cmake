# The controller: host commands and control actions, launch and model preparation, the smoke test and the mode
# switch, driven through the test host with the fixture recorder and synthetic models; the tick and the mode switch
# in process, on a manual loop and clocks.
if(TARGET sonavex_test_support_controller)
  sonavex_add_test(app_controller_process_tests LABELS controller recorder-faults last-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerProcessTests.cpp
    LIBS sonavex_test_support_controller
    ENV QT_QPA_PLATFORM=offscreen
    # Its cases start the fixture recorder again and again: several minutes on two loaded cores.
    TIMEOUT 1500)
endif()

if(TARGET sonavex_test_support_app AND TARGET sonavex_test_support_capture AND TARGET sonavex_test_support_overlay)
  sonavex_add_test(app_controller_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerTickAndModeTests.cpp ${CMAKE_CURRENT_LIST_DIR}/DesktopRequestTests.cpp
    LIBS sonavex_test_support_app sonavex_test_support_capture sonavex_test_support_overlay
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# The live recorder under the test host on a private Xvfb (xcb), a private PulseAudio with the fake meeting
# application and private buses: a host-started meeting for the application, Return in the naming panel.
if(TARGET sonavex_test_support_controller AND TARGET sonavex_test_support_shortcut AND TARGET sonavex_test_support_pulse)
  sonavex_add_test(app_controller_live_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerLiveTests.cpp
    LIBS sonavex_test_support_controller sonavex_test_support_shortcut sonavex_test_support_pulse
         sonavex_test_support_dbus X11::X11 X11::Xtst
    ENV QT_QPA_PLATFORM=offscreen CORVANE_FAKE_MEETING_APP=$<TARGET_FILE:corvane-fake-meeting-app>)
  add_dependencies(app_controller_live_tests corvane-fake-meeting-app)
endif()
