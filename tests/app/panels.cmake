# The overlay's settings tabs and speaker-naming panel, permission status, the setup wizard, the recap drawer and
# recap navigation, on the offscreen platform. PNGs land in the build tree for a person to look at.
if(TARGET corvane_recorder)
  sonavex_add_test(app_panels_tests LABELS panels recorder-faults
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/OverlaySettingsTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SpeakerNamingTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/PermissionAndWizardTests.cpp ${CMAKE_CURRENT_LIST_DIR}/RecapDrawerTests.cpp
            ${CMAKE_CURRENT_LIST_DIR}/RecapNavigationTests.cpp
    LIBS corvane_recorder sonavex_test_support_overlay
    ENV QT_QPA_PLATFORM=offscreen OVERLAY_SNAPSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/panel-snapshots TZ=UTC LANG=en_US.UTF-8
        LC_ALL=en_US.UTF-8 LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# The drawer's ids kept aligned with its rows (label hardening runs every fault found with hostile input).
if(TARGET corvane_recorder)
  sonavex_add_test(hardening_recap_drawer_tests LABELS hardening panels
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecapDrawerHardeningTests.cpp
    LIBS corvane_recorder sonavex_test_support_overlay
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()

# The desktop's settings pages opened for a permission.
if(TARGET corvane_recorder)
  sonavex_add_test(app_desktop_settings_tests LABELS newcomer panels
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DesktopSettingsTests.cpp
    LIBS corvane_recorder sonavex_test_support_overlay
    ENV QT_QPA_PLATFORM=offscreen LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/overlay/lsan.supp)
endif()
