if(TARGET corvane_settings)
  sonavex_add_bench(bench_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsBench.cpp
    LIBS corvane_settings platform_system)
endif()
