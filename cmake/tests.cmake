# How test programs are made. A test program compiles, once for the whole program, a
# precompiled header of GoogleTest and of the headers that most of its files include
# (VANTOREL_TEST_PCH); see "Keeping the build fast" in README.md.
option(VANTOREL_TEST_PCH "Precompile the headers most of a test program's files include" ON)
set(VANTOREL_TEST_UNITY_BATCH 0 CACHE STRING "Test sources compiled together per unity translation unit (0: none)")

# The programs that run under ThreadSanitizer in CI (.ci/run builds this target in the tsan preset
# and runs the tests labelled `concurrency`).
add_custom_target(concurrency_tests)

# vantorel_test_pch(<target> <sources...>)
# Precompiles <gtest/gtest.h> and every header that at least half of the sources include
# directly, for programs of three files or more (below that the header costs what it saves).
function(vantorel_test_pch target)
  list(LENGTH ARGN count)
  if(NOT VANTOREL_TEST_PCH OR count LESS 3)
    return()
  endif()
  set(headers)
  foreach(source ${ARGN})
    get_filename_component(dir ${source} DIRECTORY)
    file(STRINGS ${source} lines REGEX "^#include [<\"][^>\"]+[>\"]")
    list(REMOVE_DUPLICATES lines)
    foreach(line ${lines})
      string(REGEX REPLACE "^#include ([<\"][^>\"]+[>\"]).*" "\\1" header "${line}")
      if(header MATCHES "^\"(.*)\"$")
        # quoted: from the repository root, or beside the source
        if(EXISTS ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
          set(header ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
        elseif(EXISTS ${dir}/${CMAKE_MATCH_1})
          set(header ${dir}/${CMAKE_MATCH_1})
        else()
          continue()
        endif()
      endif()
      string(MAKE_C_IDENTIFIER "${header}" key)
      if(NOT DEFINED seen_${key})
        set(seen_${key} 0)
        list(APPEND headers "${header}")
      endif()
      math(EXPR seen_${key} "${seen_${key}} + 1")
    endforeach()
  endforeach()
  set(pch <gtest/gtest.h>)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER "${header}" key)
    math(EXPR twice "${seen_${key}} * 2")
    if(twice GREATER_EQUAL count)
      list(APPEND pch "${header}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES pch)
  target_precompile_headers(${target} PRIVATE ${pch})
endfunction()

# vantorel_add_test(<name> LABEL <unit|integration|e2e> SOURCES <files...> LIBS <targets...> [CONCURRENCY])
# One GoogleTest executable; each test case becomes a ctest test carrying the label.
# CONCURRENCY: the program's tests also run under ThreadSanitizer in CI (label `concurrency`).
function(vantorel_add_test name)
  cmake_parse_arguments(T "CONCURRENCY" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  set(labels ${T_LABEL})
  if(T_CONCURRENCY)
    list(APPEND labels concurrency)
    add_dependencies(concurrency_tests ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  # not part of the product (the top CMakeLists.txt's `product` target)
  set_property(TARGET ${name} PROPERTY VANTOREL_TEST_PROGRAM TRUE)
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantorel_flags vantorel_fast_link GTest::gtest GTest::gtest_main GTest::gmock)
  vantorel_test_pch(${name} ${T_SOURCES})
  if(VANTOREL_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOREL_TEST_UNITY_BATCH})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}"
               # one variable per property: the discovery script flattens list values
               ENVIRONMENT "VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "VANTOREL_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# vantorel_add_component_tests(<prefix> LIBS <targets...> [CONCURRENCY <files...>])
# Gathers <component>/tests/*.cpp into test programs by label: files ending in
# _integration_test.cpp or _e2e_test.cpp go to <prefix>_integration / <prefix>_e2e,
# a file ending in _standalone_test.cpp gets a unit program of its own (for tests that
# replace process-wide hooks such as operator new), every other file goes to <prefix> (unit).
# CONCURRENCY names unit test files (in tests/) that exercise threads: in the ThreadSanitizer
# build (VANTOREL_TSAN) they make a program of their own, <prefix>_concurrency, so that CI
# builds and runs only them under ThreadSanitizer; elsewhere they stay in <prefix>.
function(vantorel_add_component_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS;CONCURRENCY" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  set(unit ${all})
  list(FILTER unit EXCLUDE REGEX "_standalone_test\\.cpp$")
  foreach(file ${all})
    if(file MATCHES "/([a-z0-9_]+)_standalone_test\\.cpp$")
      vantorel_add_test(${prefix}_${CMAKE_MATCH_1} LABEL unit SOURCES ${file} LIBS ${T_LIBS})
    endif()
  endforeach()
  foreach(label integration e2e)
    set(files ${all})
    list(FILTER files INCLUDE REGEX "_${label}_test\\.cpp$")
    list(FILTER unit EXCLUDE REGEX "_${label}_test\\.cpp$")
    if(files)
      vantorel_add_test(${prefix}_${label} LABEL ${label} SOURCES ${files} LIBS ${T_LIBS})
    endif()
  endforeach()
  set(concurrency)
  foreach(file ${T_CONCURRENCY})
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/tests/${file})
    if(NOT file IN_LIST unit)
      message(FATAL_ERROR "${prefix}: CONCURRENCY names ${file}, which is not a unit test file")
    endif()
    list(APPEND concurrency ${file})
  endforeach()
  if(concurrency AND VANTOREL_TSAN)
    list(REMOVE_ITEM unit ${concurrency})
    vantorel_add_test(${prefix}_concurrency LABEL unit SOURCES ${concurrency} LIBS ${T_LIBS} CONCURRENCY)
  endif()
  if(unit)
    vantorel_add_test(${prefix} LABEL unit SOURCES ${unit} LIBS ${T_LIBS})
  endif()
endfunction()
