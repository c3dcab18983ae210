# The synthesis text paths whose cost must stay linear in the text: file-supplied split patterns (ordinary and
# hostile; the common tokenizers' patterns per megabyte), the LuxTTS normaliser, Mandarin G2P in pieces and its
# phrase walk, and the safetensors header reader. Each runs at several sizes; Google Benchmark fits the complexity
# (BigO) and the per-size times show the ratios.
sonavex_add_bench(bench_synthesis_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/SynthesisTextBench.cpp
  LIBS platform_text sonavex_tts_frontend sonavex_tts_mandarin sonavex_tts_luxtts sonavex_tts_neutts
  sonavex_test_support_mandarin)
