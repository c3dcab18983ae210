# The test host: a library for the application's process tests and the corvane-host program that scripts/run uses.
if(TARGET corvane-recorder)
  add_library(corvane_host_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/HostHarness.cpp)
  target_include_directories(corvane_host_harness PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(corvane_host_harness PUBLIC platform_system platform_text util)
  target_compile_definitions(corvane_host_harness PRIVATE
    CORVANE_RECORDER_PATH="$<TARGET_FILE:corvane-recorder>")
  add_dependencies(corvane_host_harness corvane-recorder)

  add_executable(corvane-host ${CMAKE_CURRENT_LIST_DIR}/HostMain.cpp)
  target_link_libraries(corvane-host PRIVATE corvane_host_harness)
endif()

# The recorder with the fixture kernels registered, for process tests of the model-backed check modes.
if(TARGET corvane-recorder AND TARGET sonavex_test_support_app)
  add_executable(corvane-recorder-fixtures ${CMAKE_CURRENT_LIST_DIR}/FixtureRecorderMain.cpp)
  target_link_libraries(corvane-recorder-fixtures PRIVATE corvane_recorder sonavex_test_support_app
    sonavex_test_support_synthetic)
endif()
