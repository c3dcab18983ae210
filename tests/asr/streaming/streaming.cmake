sonavex_add_test(asr_streaming_tests LABELS asr
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/EncoderCacheManagerTests.cpp
  LIBS sonavex_asr_streaming)
sonavex_add_test(asr_streaming_commit_layer_tests LABELS streaming-window-eou recognition-faults toolkit-faults
  last-faults
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CommitLayerTests.cpp
  LIBS sonavex_asr_streaming)
# A commit layer's debounce falling due while the process exits: the exit is the test, so it is a program of its own
# (it fails by a sanitizer report or a non-zero exit).
add_executable(commit_layer_exit_probe ${CMAKE_CURRENT_LIST_DIR}/CommitLayerExitProbe.cpp)
target_link_libraries(commit_layer_exit_probe PRIVATE sonavex_asr_streaming)
target_include_directories(commit_layer_exit_probe PRIVATE ${CMAKE_SOURCE_DIR})
_sonavex_tsan_suite(commit_layer_exit_probe "streaming-window-eou;toolkit-faults")
add_test(NAME asr_commit_layer_exit_tests COMMAND commit_layer_exit_probe)
set_tests_properties(asr_commit_layer_exit_tests PROPERTIES LABELS "streaming-window-eou;toolkit-faults" TIMEOUT 60)
