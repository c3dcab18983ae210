# The global meeting shortcut: key rules, the access refresh over a scripted listener, the key path from XTest
# presses on a private Xvfb to the controller, the sleep observer against a fake login1 on private buses, and the
# application-wide quit key.
if(TARGET sonavex_test_support_shortcut)
  find_package(X11 REQUIRED)
  sonavex_add_test(app_shortcut_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShortcutTests.cpp
    LIBS corvane_recorder sonavex_test_support_shortcut sonavex_test_support_overlay sonavex_test_support_dbus
         X11::X11 X11::Xtst
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# The live recorder (no --control-test) under the test host on a private Xvfb (xcb), a private PulseAudio and
# private buses with the fake login1: XTest chords, system sleep and the quit question.
if(TARGET sonavex_test_support_shortcut AND TARGET sonavex_test_support_controller AND TARGET sonavex_test_support_pulse)
  sonavex_add_test(app_shortcut_live_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ShortcutLiveTests.cpp
    LIBS sonavex_test_support_controller sonavex_test_support_shortcut sonavex_test_support_pulse
         sonavex_test_support_dbus X11::X11 X11::Xtst
    ENV QT_QPA_PLATFORM=offscreen)
endif()
