sonavex_add_test(ml_runtime_tests LABELS mlruntime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultiArrayTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ModelTests.cpp
  LIBS platform_ml sonavex_test_support)
sonavex_add_test(ml_array_helpers_tests LABELS mlruntime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLArrayUtilsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ZeroCopyFeatureProviderTests.cpp
  LIBS sonavex_foundation sonavex_diarization_clustering sonavex_test_support)
sonavex_add_test(ml_state_callback_tests LABELS mlruntime structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StateCallbackTests.cpp
  LIBS platform_ml sonavex_test_support)
