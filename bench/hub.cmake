# A 256 MiB file from the loopback hub, with our downloader and with the curl command in the same run.
sonavex_add_bench(bench_hub SOURCES ${CMAKE_CURRENT_LIST_DIR}/HubBench.cpp
  LIBS sonavex_hub platform_net sonavex_test_support_hub)
