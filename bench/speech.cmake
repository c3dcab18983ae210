if(TARGET sonavex_test_support_app)
  sonavex_add_bench(bench_speech SOURCES ${CMAKE_CURRENT_LIST_DIR}/SpeechBench.cpp
    LIBS sonavex_test_support_app)
endif()
