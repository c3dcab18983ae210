sonavex_add_test(platform_net_tests LABELS hub platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetTests.cpp
  LIBS platform_net sonavex_test_support_hub)
