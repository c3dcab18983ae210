sonavex_add_test(concurrency_tests LABELS platform structure recognition-faults toolkit-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConcurrencyTests.cpp
  LIBS platform_system)
