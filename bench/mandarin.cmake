# The Jieba HMM segmenter over 1 MB of Han text, ours and jieba.finalseg (python3-jieba) in the same run.
# The peer script is found through the source folder compiled into the Mandarin fixtures.
sonavex_add_bench(bench_mandarin SOURCES ${CMAKE_CURRENT_LIST_DIR}/MandarinBench.cpp
  LIBS sonavex_tts_mandarin sonavex_test_support_mandarin)
