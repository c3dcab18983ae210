# Other applications' audio from the sound server: shareable applications and stream choice.
if(TARGET platform_desktop)
  sonavex_add_test(platform_application_audio_tests LABELS capture
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ApplicationAudioTests.cpp
    LIBS platform_desktop)
endif()
