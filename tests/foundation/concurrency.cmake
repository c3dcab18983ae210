sonavex_add_test(concurrency_tests LABELS foundation structure
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConcurrencyTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ProgressCallbackTests.cpp
  LIBS platform_system sonavex_foundation sonavex_diarization_clustering)
