# The desktop hand-off's logic against a fake desktop (manual scheduler and clock; no display needed).
if(TARGET corvane_recorder)
  sonavex_add_test(app_handoff_tests LABELS handoff
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandoffTests.cpp
    LIBS corvane_recorder sonavex_test_support_handoff)
endif()

# The hand-off's real desktop environment on the offscreen platform, with no session or accessibility bus (the
# session bus address names nothing, so AT-SPI cannot answer).
if(TARGET corvane_recorder)
  sonavex_add_test(app_handoff_desktop_tests LABELS handoff
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandoffDesktopTests.cpp
    LIBS corvane_recorder
    ENV QT_QPA_PLATFORM=offscreen DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-handoff-bus
        AT_SPI_BUS_ADDRESS=unix:path=/nonexistent/corvane-handoff-a11y
        LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()
