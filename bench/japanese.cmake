# Japanese tokenization, ours against libmecab on the installed IPA dictionary in one run.
find_path(MECAB_INCLUDE_DIR mecab.h)
find_library(MECAB_LIBRARY mecab)
if(MECAB_INCLUDE_DIR AND MECAB_LIBRARY)
  sonavex_add_bench(bench_japanese SOURCES ${CMAKE_CURRENT_LIST_DIR}/JapaneseTokenizerBench.cpp
    LIBS sonavex_tts_frontend_japanese platform_system platform_text ${MECAB_LIBRARY})
  target_include_directories(bench_japanese PRIVATE ${MECAB_INCLUDE_DIR})
else()
  message(STATUS "libmecab not found (Debian libmecab-dev): bench_japanese is not built")
endif()
