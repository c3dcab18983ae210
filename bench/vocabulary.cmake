# The boosting session's own cost per audio minute (model inference taken out) and BK-tree against linear
# candidate matching for a large vocabulary.
sonavex_add_bench(bench_vocabulary SOURCES ${CMAKE_CURRENT_LIST_DIR}/VocabularyBench.cpp
  LIBS sonavex_vocabulary sonavex_test_support_ctc sonavex_test_support_rescoring)
