sonavex_add_test(foundation_callback_tests LABELS foundation structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgressCallbackTests.cpp
  LIBS sonavex_foundation)
