# Its own program for now: in the app executable its light-look palette check reads a black button (cause not yet found).
# The overlay panel: style, construction, state display, actions, layout and transitions, on the offscreen platform
# with a fixed screen. PNGs of the views land in the build tree for a person to look at.
if(TARGET corvane_recorder)
  sonavex_add_test(app_overlay_tests ALONE LABELS overlay recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/OverlayConstructionTests.cpp ${CMAKE_CURRENT_LIST_DIR}/OverlayStateTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/OverlayLayoutTests.cpp ${CMAKE_CURRENT_LIST_DIR}/OverlayTransitionTests.cpp
    LIBS corvane_recorder sonavex_test_support_overlay
    ENV QT_QPA_PLATFORM=offscreen OVERLAY_SNAPSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/overlay-snapshots
        LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()
