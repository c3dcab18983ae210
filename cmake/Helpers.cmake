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
# Without SOURCES, globs *.cpp and *.c of the current folder (not recursive). DEPS are the libraries the area builds
# on; CMake resolves target names when it generates, so the order in which folders are added does not matter.
function(sonavex_add_library NAME)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PACKAGES" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "sonavex_add_library(${NAME}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_SOURCES)
    file(GLOB A_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(A_SOURCES)
    add_library(${NAME} STATIC ${A_SOURCES})
    target_include_directories(${NAME} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} PUBLIC Threads::Threads ${A_DEPS} ${A_PACKAGES})
  else()
    add_library(${NAME} INTERFACE)
    target_include_directories(${NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${NAME} INTERFACE Threads::Threads ${A_DEPS} ${A_PACKAGES})
  endif()
endfunction()

# sonavex_add_test(NAME LABELS l... SOURCES files... [LIBS targets...] [ENV VAR=value...] [TIMEOUT seconds])
# One GoogleTest executable = one CTest test carrying the given labels.
function(sonavex_add_test NAME)
  cmake_parse_arguments(A "" "TIMEOUT" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${NAME} COMMAND ${NAME} --gtest_brief=1)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${NAME} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "SONAVEX_SOURCE_DIR=${CMAKE_SOURCE_DIR};${A_ENV}")
endfunction()

# sonavex_add_bench(NAME SOURCES files... [LIBS targets...]): built in CI, run by hand.
function(sonavex_add_bench NAME)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${A_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${A_LIBS} benchmark::benchmark)
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
