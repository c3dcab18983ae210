sonavex_add_test(asr_long_audio_tests LABELS asr-long
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SequenceMatcherTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ChunkLayoutTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ChunkMergingTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ChunkDriverTests.cpp
  LIBS sonavex_asr_longaudio sonavex_test_support_longaudio)
