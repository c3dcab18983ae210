sonavex_add_test(platform_basics_tests LABELS foundation platform toolkit-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text/PlatformTextTests.cpp ${CMAKE_CURRENT_LIST_DIR}/system/PlatformSystemTests.cpp
  LIBS platform_system platform_text)
