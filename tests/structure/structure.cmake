# The layering check over the real tree, and the check itself on small planted faults.
find_program(SONAVEX_PYTHON3 python3 REQUIRED)
add_test(NAME structure_check COMMAND ${SONAVEX_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-structure ${CMAKE_SOURCE_DIR})
add_test(NAME structure_check_self_tests COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/CheckStructureTests.py)
set_tests_properties(structure_check structure_check_self_tests PROPERTIES LABELS structure TIMEOUT 60)

# No text the recorder shows, nor an address it opens, names another operating system; and that check on planted
# sources.
add_test(NAME platform_texts_check
  COMMAND ${SONAVEX_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-platform-texts ${CMAKE_SOURCE_DIR})
add_test(NAME platform_texts_check_self_tests COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/CheckPlatformTextsTests.py)
set_tests_properties(platform_texts_check platform_texts_check_self_tests PROPERTIES
  LABELS "structure;newcomer;recorder-faults" TIMEOUT 60)
