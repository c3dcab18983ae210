# Screenshots: the JPEG byte budget (scripted byte counts and real noise images).
if(TARGET corvane_recorder)
  sonavex_add_test(app_screenshot_encoding_tests LABELS screenshots
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreenshotEncodingTests.cpp
    LIBS corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# Window and display choice, the review panel and the controller's request, over a scripted desktop.
if(TARGET corvane_recorder)
  sonavex_add_test(app_screenshot_tests LABELS screenshots recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreenshotsTests.cpp
    LIBS corvane_recorder sonavex_test_support_screenshots sonavex_test_support_overlay sonavex_test_support_app
    ENV QT_QPA_PLATFORM=offscreen OVERLAY_SNAPSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/screenshot-snapshots
        LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# The X11 desktop under a private Xvfb that the program starts and stops by pid, with the application on xcb and
# the fake meeting application's window.
if(TARGET corvane_recorder)
  sonavex_add_test(app_screenshot_x11_tests LABELS screenshots
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreenshotsX11Tests.cpp
    LIBS corvane_recorder sonavex_test_support_screenshots
    ENV QT_QPA_PLATFORM=xcb CORVANE_FAKE_MEETING_APP=$<TARGET_FILE:corvane-fake-meeting-app>
        LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/screenshots/lsan.supp)
  add_dependencies(app_screenshot_x11_tests corvane-fake-meeting-app)
endif()
