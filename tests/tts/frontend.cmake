sonavex_add_test(tts_english_text_tests LABELS tts-english
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EnglishTextTests.cpp
  LIBS sonavex_tts_frontend)
sonavex_add_test(tts_ssml_chunker_tests LABELS tts-english
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SsmlChunkerTests.cpp
  LIBS sonavex_tts_frontend)
