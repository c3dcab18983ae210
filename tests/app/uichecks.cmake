# The interface checks (`--ui-test`) on a real overlay, drawer, review panel and setup wizard, offscreen; the window
# capture helper under a private Xvfb.
if(TARGET corvane_recorder)
  sonavex_add_test(app_ui_check_tests LABELS ui-checks
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/UiChecksTests.cpp ${CMAKE_CURRENT_LIST_DIR}/RecapDrawerChecksTests.cpp
    LIBS corvane_recorder sonavex_test_support_uichecks sonavex_test_support_overlay sonavex_test_support_app
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()
