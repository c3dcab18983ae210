# The LuxTTS English front end over 10,000 words against espeak-ng --ipa on the same text, and the packaged
# lexicon's load time.
sonavex_add_bench(bench_luxtts_frontend SOURCES ${CMAKE_CURRENT_LIST_DIR}/LuxTtsFrontendBench.cpp
  LIBS sonavex_tts_luxtts platform_system)
