sonavex_add_test(catalogue_names_tests LABELS catalogue
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RepoTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ModelNamesTests.cpp
  LIBS sonavex_hub)
sonavex_add_test(catalogue_registry_tests LABELS catalogue
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelRegistryTests.cpp
  LIBS sonavex_hub)
sonavex_add_test(catalogue_registry_override_tests LABELS catalogue last-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelRegistryOverrideTests.cpp
  LIBS sonavex_hub)
