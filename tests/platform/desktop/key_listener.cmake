# The global key listener over RECORD, and the front-application observer, on a private Xvfb that each test starts
# and stops by pid; keys are pressed through XTest.
if(TARGET sonavex_test_support_shortcut)
  find_package(X11 REQUIRED)
  sonavex_add_test(platform_key_listener_tests LABELS controller
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/KeyListenerTests.cpp
    LIBS platform_desktop sonavex_test_support_shortcut X11::X11 X11::Xtst)
endif()
