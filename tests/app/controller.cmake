# The controller: host commands and control actions, launch and model preparation, the smoke test and the mode
# switch, driven through the test host with the fixture recorder and synthetic models; the tick and the mode switch
# in process, on a manual loop and clocks.
if(TARGET sonavex_test_support_controller)
  sonavex_add_test(app_controller_process_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ControllerProcessTests.cpp
    LIBS sonavex_test_support_controller
    ENV QT_QPA_PLATFORM=offscreen)
endif()
