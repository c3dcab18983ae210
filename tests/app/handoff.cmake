# The desktop hand-off's logic against a fake desktop (manual scheduler and clock; no display needed).
if(TARGET corvane_recorder)
  sonavex_add_test(app_handoff_tests LABELS handoff
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HandoffTests.cpp
    LIBS corvane_recorder sonavex_test_support_handoff)
endif()
