# PocketTTS language packs: constants and errors, the constants and safetensors reader, feature-name discovery, the
# resource downloader and the model store.
sonavex_add_test(pockettts_constants_tests LABELS pockettts-packs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PocketTtsConstantsTests.cpp
  LIBS sonavex_tts_pocket sonavex_test_support_pockettts platform_system)
