include(GoogleTest)

# Shared build helpers. Every area library globs its own sources so that engineers adding files to different areas
# never touch a shared list.

# Adds every folder below ROOT (depth-first, parents before children) that holds a CMakeLists.txt.
function(sonavex_add_subdirectories ROOT)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${ROOT}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
  endforeach()
endfunction()

# sonavex_add_library(NAME [SOURCES files...] [DEPS targets...] [PACKAGES libs...])
# Static, or shared when SONAVEX_SHARED_LIBS is on (faster links of the many test programs).
# Without SOURCES, globs *.cpp and *.c of the current folder (not recursive). DEPS are the libraries the area builds
# on; CMake resolves target names when it generates, so the order in which folders are added does not matter.
function(sonavex_add_library NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PACKAGES" ${ARGN})
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/(Platform|Sonavex|CorvaneRecorder|WriteGuard)(/|$)")
    set(release_checked ON)
  endif()
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sonavex_add_library(${NAME}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(A_SOURCES)
    if(SONAVEX_SHARED_LIBS)
      add_library(${NAME} SHARED ${A_SOURCES})
    else()
      add_library(${NAME} STATIC ${A_SOURCES})
    endif()
    if(SONAVEX_UNITY_BUILD AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/(Platform|Sonavex)/"
       AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/Platform/desktop$")
      # Batches of a library's sources compile as one translation unit: the shared headers (JSON, ICU, Qt, the
      # standard library) are parsed and their templates instantiated once per batch instead of once per file.
      # File-local names must therefore be unique within a library. (The toolkit and the platform layer; the recorder,
      # the desktop layer, whose X11 headers define macros such as True and None that Qt's headers then trip over, and
      # the test fixtures compile file by file.)
      set_target_properties(${NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
        UNITY_BUILD_BATCH_SIZE ${SONAVEX_UNITY_BATCH_SIZE})
      # A batch includes its sources, so GCC takes a class of one of them holding an anonymous-namespace type for a
      # header's class; within one source file that is sound.
      target_compile_options(${NAME} PRIVATE -Wno-subobject-linkage)
    endif()
    target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC Threads::Threads ${A_DEPS} ${A_PACKAGES})
  else()
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE Threads::Threads ${A_DEPS} ${A_PACKAGES})
  endif()
  if(release_checked)
    add_dependencies(sonavex_release_check ${NAME})
  endif()
endfunction()

# One precompiled header (GoogleTest, gMock, the JSON header and common standard headers) built once and reused by
# every test program; created on first use. A precompiled header is used only with the code-generation flags it was
# built with, and programs that link Qt get -fPIC from it, so the header and every test program compile with -fPIC.
# Likewise libpulse's flags define _REENTRANT (no effect on glibc), so the header and every test program define it.
function(_sonavex_test_pch PCH)
  if(TARGET ${PCH})
    return()
  endif()
  find_package(nlohmann_json REQUIRED)
  file(WRITE ${CMAKE_BINARY_DIR}/${PCH}.cpp "// Builds a precompiled header shared by the test programs.\n")
  add_library(${PCH} OBJECT ${CMAKE_BINARY_DIR}/${PCH}.cpp)
  target_link_libraries(${PCH} PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_compile_options(${PCH} PRIVATE -fPIC)
  target_compile_definitions(${PCH} PRIVATE _REENTRANT)
  target_precompile_headers(${PCH} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <optional> <set> <string>
    <string_view> <thread> <vector>)
endfunction()

# sonavex_add_test(NAME LABELS l... SOURCES files... [LIBS targets...] [ENV VAR=value...] [TIMEOUT seconds] [WHOLE])
# One GoogleTest executable. Its cases are discovered before the tests run (never at build time, so a sanitizer build
# runs nothing while building) and become one CTest test each ("<NAME>.<Suite>.<Case>"), so CTest spreads them over
# the cores. WHOLE keeps the program one CTest test: for suites whose per-process set-up (training a model, writing a
# model folder) costs more than the cases. TIMEOUT applies to each CTest test.
function(sonavex_add_test NAME)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  if(SONAVEX_TEST_PCH)
    _sonavex_test_pch(sonavex_test_pch)
    target_compile_options(${NAME} PRIVATE -fPIC)
    target_compile_definitions(${NAME} PRIVATE _REENTRANT)
    target_precompile_headers(${NAME} REUSE_FROM sonavex_test_pch)
  endif()
  if(SONAVEX_TSAN)
    # The ThreadSanitizer build makes only the programs of the threaded suites (target sonavex_tsan_suites).
    set(threaded ${A_LABELS})
    list(FILTER threaded INCLUDE REGEX "^(${SONAVEX_TSAN_LABELS})$")
    if(threaded)
      add_dependencies(sonavex_tsan_suites ${NAME})
    endif()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(env "SONAVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_ENV})
  if(A_WHOLE OR NOT SONAVEX_TEST_PER_CASE)
    add_test(NAME ${NAME} COMMAND ${NAME} --gtest_brief=1)
    set_tests_properties(${NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
  else()
    # List values reach the generated set_tests_properties call through one more expansion.
    string(REPLACE ";" "\\;" labels "${A_LABELS}")
    string(REPLACE ";" "\\;" env "${env}")
    gtest_discover_tests(${NAME} TEST_PREFIX "${NAME}." EXTRA_ARGS --gtest_brief=1
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
  endif()
endfunction()

# sonavex_add_bench(NAME SOURCES files... [LIBS targets...]): built in CI, run by hand.
function(sonavex_add_bench NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  add_dependencies(sonavex_release_check ${NAME})
endfunction()
