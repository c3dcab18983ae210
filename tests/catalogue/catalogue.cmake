sonavex_add_test(catalogue_names_tests LABELS catalogue
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RepoTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ModelNamesTests.cpp
  LIBS sonavex_hub)
