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

# End to end under a private Xvfb display, session bus and accessibility bus, with the fake agent as "claude" handler.
if(TARGET corvane_recorder)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(corvane_fake_agent ${CMAKE_SOURCE_DIR}/tests/support/handoff/FakeAgent.cpp)
  target_link_libraries(corvane_fake_agent PRIVATE Qt6::Widgets)
  add_executable(app_handoff_end_to_end_tests ${CMAKE_CURRENT_LIST_DIR}/HandoffEndToEndTests.cpp)
  target_link_libraries(app_handoff_end_to_end_tests PRIVATE corvane_recorder GTest::gtest)
  target_include_directories(app_handoff_end_to_end_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(app_handoff_end_to_end_tests PRIVATE FAKE_AGENT_PATH="$<TARGET_FILE:corvane_fake_agent>")
  add_dependencies(app_handoff_end_to_end_tests corvane_fake_agent)
  add_test(NAME app_handoff_end_to_end_tests
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/handoff/desktop-session.sh $<TARGET_FILE:app_handoff_end_to_end_tests>)
  set_tests_properties(app_handoff_end_to_end_tests PROPERTIES LABELS handoff TIMEOUT 300 ENVIRONMENT
    "QT_QPA_PLATFORM=xcb;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp:detect_leaks=0")
endif()
