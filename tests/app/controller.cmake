# The controller: host commands and control actions, launch and model preparation, the smoke test and the mode
# switch, driven through the test host with the fixture recorder and synthetic models; the tick and the mode switch
# in process, on a manual loop and clocks.
if(TARGET sonavex_test_support_controller)
  sonavex_add_test(app_controller_process_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerProcessTests.cpp
    LIBS sonavex_test_support_controller
    ENV QT_QPA_PLATFORM=offscreen)
endif()

if(TARGET sonavex_test_support_app AND TARGET sonavex_test_support_capture AND TARGET sonavex_test_support_overlay)
  sonavex_add_test(app_controller_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerTickAndModeTests.cpp
    LIBS sonavex_test_support_app sonavex_test_support_capture sonavex_test_support_overlay
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()
