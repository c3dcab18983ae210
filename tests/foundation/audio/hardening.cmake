# Faults found by trying the system with hostile input; label "hardening" runs every such test.
sonavex_add_test(hardening_audio_tests LABELS hardening audio
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioFileLengthTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ConversionSizeTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/AudioStreamTimeTests.cpp
  LIBS sonavex_foundation platform_audio platform_system)
