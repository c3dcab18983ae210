sonavex_add_test(ml_runtime_tests LABELS mlruntime platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultiArrayTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ModelTests.cpp
  LIBS platform_ml sonavex_test_support)
sonavex_add_test(ml_state_callback_tests LABELS mlruntime platform structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StateCallbackTests.cpp
  LIBS platform_ml sonavex_test_support)
