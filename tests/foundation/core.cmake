sonavex_add_test(platform_basics_tests LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlatformTextTests.cpp ${CMAKE_CURRENT_LIST_DIR}/PlatformSystemTests.cpp
  LIBS platform_system platform_text)
