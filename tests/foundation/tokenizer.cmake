# The vocabulary, BPE and SentencePiece tokenizers; the comparison with the reference SentencePiece library trains
# its models at test time (once per program: WHOLE) and links the library into the test only.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
add_library(tokenizer_test_corpus STATIC ${CMAKE_CURRENT_LIST_DIR}/TokenizerCorpus.cpp)
target_include_directories(tokenizer_test_corpus PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tokenizer_test_corpus PUBLIC PkgConfig::SENTENCEPIECE)

sonavex_add_test(tokenizer_tests LABELS tokenizer foundation speed-regressions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TokenizerTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SentencePieceTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ByteLevelBpeTests.cpp
  LIBS sonavex_foundation platform_text platform_system)
sonavex_add_test(tokenizer_reference_tests LABELS tokenizer foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SentencePieceReferenceTests.cpp
  LIBS sonavex_foundation platform_text platform_system tokenizer_test_corpus
  WHOLE)
