sonavex_add_test(tts_english_text_tests LABELS tts-english
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnglishTextTests.cpp
  LIBS sonavex_tts_frontend)
sonavex_add_test(tts_ssml_chunker_tests LABELS tts-english synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SsmlChunkerTests.cpp
  LIBS sonavex_tts_frontend)
sonavex_add_test(tts_shared_types_tests LABELS tts-english
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharedTypesTests.cpp
  LIBS sonavex_tts_frontend)
sonavex_add_test(tts_text_services_tests LABELS tts-english synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextServicesTests.cpp
  LIBS platform_text)
sonavex_add_test(tts_g2p_model_tests LABELS tts-english
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/G2PModelTests.cpp
  LIBS sonavex_tts_frontend sonavex_test_support_tts)
sonavex_add_test(tts_multilingual_g2p_tests LABELS tts-english
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MultilingualG2PModelTests.cpp
  LIBS sonavex_tts_frontend sonavex_test_support_tts)
