# The interface snapshot test's driver on a real overlay under xcb on a private Xvfb display (started, with a session
# and accessibility bus, by the hand-off's desktop-session script), with recording doubles for the built-in checks
# and a focused window of another process in front.
if(TARGET corvane_recorder)
  find_package(Qt6 REQUIRED COMPONENTS Widgets)
  add_executable(corvane_ui_test_dummy_window ${CMAKE_SOURCE_DIR}/tests/support/uidriver/DummyWindow.cpp)
  target_link_libraries(corvane_ui_test_dummy_window PRIVATE Qt6::Widgets)

  add_executable(app_ui_test_driver_tests ${CMAKE_CURRENT_LIST_DIR}/UiTestDriverTests.cpp)
  target_link_libraries(app_ui_test_driver_tests PRIVATE corvane_recorder sonavex_test_support_uidriver GTest::gtest)
  target_include_directories(app_ui_test_driver_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(app_ui_test_driver_tests PRIVATE
    DUMMY_WINDOW_PATH="$<TARGET_FILE:corvane_ui_test_dummy_window>")
  add_dependencies(app_ui_test_driver_tests corvane_ui_test_dummy_window)
  add_test(NAME app_ui_test_driver_tests
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/handoff/desktop-session.sh $<TARGET_FILE:app_ui_test_driver_tests>)
  set_tests_properties(app_ui_test_driver_tests PROPERTIES LABELS ui-test TIMEOUT 300 ENVIRONMENT
    "QT_QPA_PLATFORM=xcb;UI_TEST_SNAPSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/ui-test-snapshots;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp")
endif()

# The desktop hand-off test's request and reports against the hand-off's fake desktop (no display needed).
if(TARGET corvane_recorder)
  sonavex_add_test(app_handoff_test_mode_tests LABELS ui-test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandoffTestModeTests.cpp
    LIBS corvane_recorder sonavex_test_support_handoff sonavex_test_support_capture)
endif()

# The two modes as processes of the real recorder under a private Xvfb display, session bus and accessibility bus,
# with the hand-off's fake agent installed as the agent application.
if(TARGET corvane_recorder AND TARGET corvane_fake_agent)
  add_executable(app_check_mode_process_tests ${CMAKE_CURRENT_LIST_DIR}/CheckModeProcessTests.cpp)
  target_link_libraries(app_check_mode_process_tests PRIVATE corvane_recorder GTest::gtest GTest::gtest_main)
  target_include_directories(app_check_mode_process_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(app_check_mode_process_tests PRIVATE
    FAKE_AGENT_PATH="$<TARGET_FILE:corvane_fake_agent>" RECORDER_PATH="$<TARGET_FILE:corvane-recorder>")
  add_dependencies(app_check_mode_process_tests corvane_fake_agent corvane-recorder)
  add_test(NAME app_check_mode_process_tests
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/handoff/desktop-session.sh $<TARGET_FILE:app_check_mode_process_tests>)
  set_tests_properties(app_check_mode_process_tests PROPERTIES LABELS ui-test TIMEOUT 300 ENVIRONMENT
    "QT_QPA_PLATFORM=xcb;LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp:detect_leaks=0")
endif()
