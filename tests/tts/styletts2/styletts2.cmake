# StyleTTS2 engine: constants, errors, symbol table, glue math, reference mel (against a numpy recipe).
sonavex_add_test(styletts2_tables_tests LABELS styletts2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2TablesTests.cpp
  LIBS sonavex_tts_styletts2)
sonavex_add_test(styletts2_math_tests LABELS styletts2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2MathTests.cpp
  LIBS sonavex_tts_styletts2 platform_system platform_dsp
  ENV STYLETTS2_MEL_PEER=${CMAKE_CURRENT_LIST_DIR}/peers/styletts2_mel.py)
sonavex_add_test(styletts2_phonemizer_tests LABELS styletts2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2PhonemizerTests.cpp
  LIBS sonavex_tts_styletts2 sonavex_test_support_tts platform_system)
sonavex_add_test(styletts2_store_tests LABELS styletts2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2StoreTests.cpp
  LIBS sonavex_tts_styletts2 sonavex_test_support_styletts2 sonavex_hub platform_net sonavex_test_support_hub)
sonavex_add_test(styletts2_synthesis_tests LABELS styletts2 synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2SynthesisTests.cpp
  LIBS sonavex_tts_styletts2 sonavex_test_support_styletts2 platform_system)
sonavex_add_test(styletts2_engine_tests LABELS styletts2 synthesis-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StyleTTS2EngineTests.cpp
  LIBS sonavex_tts_styletts2 sonavex_test_support_styletts2 sonavex_test_support_tts sonavex_hub platform_net
       sonavex_test_support_hub)
sonavex_add_test(warble_tests LABELS styletts2
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/WarbleTests.cpp
  LIBS sonavex_tts_styletts2 sonavex_test_support_styletts2 sonavex_test_support_tts sonavex_hub platform_net
       sonavex_test_support_hub)
