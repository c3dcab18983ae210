sonavex_add_test(ml_array_helpers_tests LABELS mlruntime
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MLArrayUtilsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ZeroCopyFeatureProviderTests.cpp
  LIBS sonavex_foundation sonavex_test_support)
