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
    if(SONAVEX_UNITY_BUILD AND CMAKE_CURRENT_SOURCE_DIR MATCHES
        "^${CMAKE_SOURCE_DIR}/((Platform|Sonavex|CorvaneRecorder)/|tests/support(/|$))")
      # Batches of a library's sources compile as one translation unit: the shared headers (JSON, ICU, Qt, the
      # standard library) are parsed and their templates instantiated once per batch instead of once per file.
      # File-local names must therefore be unique within a library. (The toolkit, the platform layer, the recorder's
      # feature libraries and the test fixtures, tests/support and its subfolders; sources that include X11 headers,
      # whose macros such as True and None Qt's headers then trip over, are left out of the batches in their folder's
      # CMakeLists.txt and compile alone.)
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
  if(A_SOURCES AND SONAVEX_TEST_PCH AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
    # The test fixtures include the same GoogleTest, JSON and standard headers as the test programs: they reuse the
    # programs' precompiled header (and so take its -fPIC and _REENTRANT).
    _sonavex_use_test_pch(${NAME})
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
  # Written only when its text changes: a fresh time stamp at every configure would rebuild the header's users.
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/${PCH}.cpp CONTENT "// Builds a precompiled header shared by the test programs.\n")
  add_library(${PCH} OBJECT ${CMAKE_BINARY_DIR}/${PCH}.cpp)
  target_link_libraries(${PCH} PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  target_compile_options(${PCH} PRIVATE -fPIC)
  target_compile_definitions(${PCH} PRIVATE _REENTRANT)
  target_precompile_headers(${PCH} PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
    <functional> <future> <map> <memory> <mutex> <numeric> <optional> <set> <span> <sstream> <string> <string_view>
    <thread> <unordered_map> <variant> <vector>)
endfunction()

# sonavex_add_test(NAME LABELS l... SOURCES files... [LIBS targets...] [ENV VAR=value...] [TIMEOUT seconds] [WHOLE]
#                  [DEFINES NAME=value...] [ALONE])
# A GoogleTest program registered as the CTest test NAME, with its labels, environment and time-out.
# With SONAVEX_TEST_BUNDLES (on), the programs of one test area (tests/<area>/...) are compiled and linked as one
# executable, `tests_<area>`, in unity groups: CTest test NAME runs that executable with a --gtest_filter naming the
# suites of NAME's sources, so every label selects the same cases as before. A program stays its own executable when
# it passes ALONE (the .cmake file refers to its target), when one of its sources defines main() or a global test
# environment (that set-up would then run for every program of the area), or when one of its suite names is taken in
# the area's executable already (such a program opens a second executable of the area). DEFINES are compile
# definitions of the executable that holds the program (paths of helper programs, fixture folders).
# Without bundles: its cases are discovered before the tests run (never at build time, so a sanitizer build runs
# nothing while building) and become one CTest test each ("<NAME>.<Suite>.<Case>") when SONAVEX_TEST_PER_CASE is on.
# WHOLE keeps the program one CTest test: for suites whose per-process set-up (training a model, writing a model
# folder) costs more than the cases. TIMEOUT applies to each CTest test; it is also the test's cost, so that a parallel
# run with no timings of an earlier run (a fresh clone) starts the long programs first instead of ending on them.
function(sonavex_add_test NAME)
  cmake_parse_arguments(A "WHOLE;ALONE" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV;DEFINES" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set(env "SONAVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${A_ENV})
  set(bundle "")
  if(SONAVEX_TEST_BUNDLES AND NOT SONAVEX_TEST_PER_CASE AND NOT A_ALONE)
    _sonavex_test_bundle(bundle filter "${A_SOURCES}")
  endif()
  if(bundle)
    set_property(TARGET ${bundle} APPEND PROPERTY SOURCES ${A_SOURCES})
    _sonavex_test_unity_groups("${A_SOURCES}")
    target_link_libraries(${bundle} PRIVATE ${A_LIBS})
    target_compile_definitions(${bundle} PRIVATE ${A_DEFINES})
    # The program's name stays a target (`ninja NAME` builds what its test runs, helper programs included).
    add_custom_target(${NAME})
    add_dependencies(${NAME} ${bundle})
    _sonavex_tsan_suite(${NAME} "${A_LABELS}")
    add_test(NAME ${NAME} COMMAND ${bundle} --gtest_brief=1 "--gtest_filter=${filter}")
    set_tests_properties(${NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT}
      ENVIRONMENT "${env}")
    return()
  endif()
  add_executable(${NAME} ${A_SOURCES})
  _sonavex_test_program(${NAME})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS})
  target_compile_definitions(${NAME} PRIVATE ${A_DEFINES})
  _sonavex_tsan_suite(${NAME} "${A_LABELS}")
  if(A_WHOLE OR NOT SONAVEX_TEST_PER_CASE)
    add_test(NAME ${NAME} COMMAND ${NAME} --gtest_brief=1)
    set_tests_properties(${NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT}
      ENVIRONMENT "${env}")
  else()
    # List values reach the generated set_tests_properties call through one more expansion.
    string(REPLACE ";" "\\;" labels "${A_LABELS}")
    string(REPLACE ";" "\\;" env "${env}")
    gtest_discover_tests(${NAME} TEST_PREFIX "${NAME}." EXTRA_ARGS --gtest_brief=1
      DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
      PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${env}")
  endif()
endfunction()

# What every test executable gets: GoogleTest, the repository's include root, the shared precompiled header.
function(_sonavex_test_program TARGET)
  target_link_libraries(${TARGET} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${TARGET} PRIVATE ${CMAKE_SOURCE_DIR})
  if(SONAVEX_TEST_PCH)
    _sonavex_use_test_pch(${TARGET})
  endif()
endfunction()

function(_sonavex_use_test_pch TARGET)
  _sonavex_test_pch(sonavex_test_pch)
  target_compile_options(${TARGET} PRIVATE -fPIC)
  # The header was built with GoogleTest's definition; a fixture or benchmark that does not link it takes it too.
  target_compile_definitions(${TARGET} PRIVATE _REENTRANT GTEST_HAS_PTHREAD=1)
  target_precompile_headers(${TARGET} REUSE_FROM sonavex_test_pch)
endfunction()

# The ThreadSanitizer build makes only the programs of the threaded suites (target sonavex_tsan_suites).
function(_sonavex_tsan_suite TARGET LABELS)
  if(SONAVEX_TSAN)
    set(threaded ${LABELS})
    list(FILTER threaded INCLUDE REGEX "^(${SONAVEX_TSAN_LABELS})$")
    if(threaded)
      add_dependencies(sonavex_tsan_suites ${TARGET})
    endif()
  endif()
endfunction()

# Puts SOURCES into unity groups of at most SONAVEX_TEST_UNITY_BATCH_SIZE files, taken in order from the sources of
# the calling .cmake file's folder, so that one folder's groups never change with another folder's files. Sources
# whose file-local names clash with a neighbour's are listed in tests/CMakeLists.txt and compile on their own.
function(_sonavex_test_unity_groups SOURCES)
  file(RELATIVE_PATH key ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  string(MAKE_C_IDENTIFIER "${key}" key)
  get_property(count GLOBAL PROPERTY SONAVEX_UNITY_COUNT_${key})
  if(NOT count)
    set(count 0)
  endif()
  foreach(src ${SOURCES})
    get_source_file_property(group ${src} UNITY_GROUP)
    if(group)
      continue()
    endif()
    math(EXPR chunk "${count} / ${SONAVEX_TEST_UNITY_BATCH_SIZE}")
    set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${key}_${chunk})
    math(EXPR count "${count} + 1")
  endforeach()
  set_property(GLOBAL PROPERTY SONAVEX_UNITY_COUNT_${key} ${count})
endfunction()

# Chooses the area executable for a program with SOURCES (OUT_BUNDLE: its target, created on first use, or empty when
# the program must stay alone) and the --gtest_filter that selects the program's suites in it (OUT_FILTER).
function(_sonavex_test_bundle OUT_BUNDLE OUT_FILTER SOURCES)
  set(${OUT_BUNDLE} "" PARENT_SCOPE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_LIST_DIR})
  string(REGEX REPLACE "/.*" "" area "${rel}")
  if(area STREQUAL "" OR area MATCHES "^\\.\\.")
    return()
  endif()
  set(suites "")
  foreach(src ${SOURCES})
    file(READ ${src} text)
    if(text MATCHES "AddGlobalTestEnvironment|(^|[\r\n])[ \t]*int[ \t]+main[ \t]*\\(")
      return()
    endif()
    # TEST, TEST_F, TEST_P, TYPED_TEST, TYPED_TEST_P name the suite first; the instantiations of parameterised
    # suites name it second.
    string(REGEX MATCHALL "(^|[^A-Za-z0-9_])(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t\r\n]*\\([ \t\r\n]*[A-Za-z0-9_]+"
      found "${text}")
    foreach(f ${found})
      string(REGEX REPLACE ".*\\([ \t\r\n]*" "" f "${f}")
      list(APPEND suites ${f})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  if(NOT suites)
    return()
  endif()
  # A suite name may be used by one program of an executable only: the first executable of the area without any of
  # these names takes the program.
  set(index 1)
  while(TRUE)
    set(bundle tests_${area})
    if(index GREATER 1)
      set(bundle tests_${area}_${index})
    endif()
    get_property(taken GLOBAL PROPERTY SONAVEX_BUNDLE_SUITES_${bundle})
    set(clash FALSE)
    foreach(s ${suites})
      if(s IN_LIST taken)
        set(clash TRUE)
        break()
      endif()
    endforeach()
    if(NOT clash)
      break()
    endif()
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(GLOBAL APPEND PROPERTY SONAVEX_BUNDLE_SUITES_${bundle} ${suites})
  if(NOT TARGET ${bundle})
    add_executable(${bundle})
    _sonavex_test_program(${bundle})
    # File-local names (anonymous namespaces, static functions) must be unique within an area's test sources.
    set_target_properties(${bundle} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    target_compile_options(${bundle} PRIVATE -Wno-subobject-linkage)
  endif()
  # Plain, value-parameterised (Prefix/Suite.Case) and typed (Suite/0.Case, Prefix/Suite/0.Case) test names.
  set(patterns "")
  foreach(s ${suites})
    list(APPEND patterns "${s}.*" "*/${s}.*" "${s}/*" "*/${s}/*")
  endforeach()
  string(REPLACE ";" ":" filter "${patterns}")
  set(${OUT_BUNDLE} ${bundle} PARENT_SCOPE)
  set(${OUT_FILTER} "${filter}" PARENT_SCOPE)
endfunction()

# sonavex_add_bench(NAME SOURCES files... [LIBS targets...]): built in CI, run by hand.
function(sonavex_add_bench NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  if(SONAVEX_TEST_PCH)
    # The benchmarks build on the test fixtures and their headers.
    _sonavex_use_test_pch(${NAME})
  endif()
  add_dependencies(sonavex_release_check ${NAME})
endfunction()
