sonavex_add_test(foundation_base_tests LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppLoggerTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ProgressTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SystemInfoTests.cpp ${CMAKE_CURRENT_LIST_DIR}/NumericUtilsTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DiarizerErrorTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SplitMix64Tests.cpp
  LIBS sonavex_foundation)
