# Faults found by trying the system with hostile input; label "hardening" runs every such test.
sonavex_add_test(hardening_files_tests LABELS hardening foundation platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/FolderAsFileTests.cpp
  LIBS platform_system sonavex_foundation sonavex_hub)
