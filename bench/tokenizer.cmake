# SentencePiece encoding, ours against the reference library on the same models and corpus in one run.
if(NOT TARGET tokenizer_test_corpus)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
  add_library(tokenizer_test_corpus STATIC ${CMAKE_SOURCE_DIR}/tests/foundation/TokenizerCorpus.cpp)
  target_include_directories(tokenizer_test_corpus PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(tokenizer_test_corpus PUBLIC PkgConfig::SENTENCEPIECE)
endif()
sonavex_add_bench(bench_tokenizer SOURCES ${CMAKE_CURRENT_LIST_DIR}/TokenizerBench.cpp
  LIBS sonavex_foundation platform_system tokenizer_test_corpus)
