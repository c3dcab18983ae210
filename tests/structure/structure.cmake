# The layering check over the real tree, and the check itself on small planted faults.
find_program(SONAVEX_PYTHON3 python3 REQUIRED)
add_test(NAME structure_check COMMAND ${SONAVEX_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-structure ${CMAKE_SOURCE_DIR})
add_test(NAME structure_check_self_tests COMMAND ${SONAVEX_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/CheckStructureTests.py)
set_tests_properties(structure_check structure_check_self_tests PROPERTIES LABELS structure TIMEOUT 60)
