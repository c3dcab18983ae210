sonavex_add_test(foundation_base_tests LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/AppLoggerTests.cpp ${CMAKE_CURRENT_LIST_DIR}/ProgressTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/SystemInfoTests.cpp ${CMAKE_CURRENT_LIST_DIR}/NumericUtilsTests.cpp
          ${CMAKE_CURRENT_LIST_DIR}/DiarizerErrorTests.cpp ${CMAKE_CURRENT_LIST_DIR}/SplitMix64Tests.cpp
  LIBS sonavex_foundation)
# The token-sampling steps shared by the token decoders (speech-token engines, the offline recognizer's penalty).
sonavex_add_test(token_sampling_tests LABELS foundation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TokenSamplingTests.cpp
  LIBS sonavex_foundation)
