# Screenshots: the JPEG byte budget (scripted byte counts and real noise images).
if(TARGET corvane_recorder)
  sonavex_add_test(app_screenshot_encoding_tests LABELS screenshots
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScreenshotEncodingTests.cpp
    LIBS corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()
