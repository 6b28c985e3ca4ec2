# The programs that run under ThreadSanitizer in CI: .ci/run builds this target in the tsan preset
# and runs the tests labelled `concurrency`.
add_custom_target(concurrency_tests)

# Unit programs run as this many ctest tests, each a GoogleTest shard of the program: unit test
# cases take milliseconds, while a sanitizer build spends about half a CPU second starting each
# process, so one process per case would cost far more than the tests themselves.
set(VANTOREL_UNIT_SHARDS 4 CACHE STRING "ctest tests (GoogleTest shards) per unit test program")
# The costs of the long tests (cmake/test-costs.cmake): the shards among them get theirs here, where
# they are added, and the tests that gtest_discover_tests finds get theirs when ctest runs that file.
set(vantorel_test_costs_list_only TRUE)
include(${CMAKE_CURRENT_LIST_DIR}/test-costs.cmake)
unset(vantorel_test_costs_list_only)

# Test programs compile their files in unity batches of this many (0: each file apart). A test
# file spends most of its compile time in the headers it shares with its neighbours (gtest, the
# component's headers and their templates); a batch parses and instantiates them once. A change to
# one test file recompiles its batch. Test files therefore keep their local helpers' names apart
# (or share them from the component's test headers): names in anonymous namespaces and `using`
# declarations meet the other files of the batch.
set(VANTOREL_TEST_UNITY_BATCH 16 CACHE STRING "test files compiled together (unity build batch size; 0: none)")

# Every test program names the tests that skip themselves, with their reasons, in the file that
# VANTOREL_SKIP_REPORT names (support/tests/skip_report.cpp; scripts/run-ctest lists them).
add_library(vantorel_skip_report OBJECT ${PROJECT_SOURCE_DIR}/support/tests/skip_report.cpp)
target_link_libraries(vantorel_skip_report PRIVATE vantorel_flags GTest::gtest)

# Every test program passes a stop signal (SIGTERM, SIGINT, SIGHUP) on to the processes it started
# before it ends by it (support/tests/stop_signals.cpp).
add_library(vantorel_stop_signals OBJECT ${PROJECT_SOURCE_DIR}/support/tests/stop_signals.cpp)
target_link_libraries(vantorel_stop_signals PRIVATE vantorel_flags)

# Every test program gives the DDS programs it starts a configuration on loopback, without
# multicast or discovery, unless a test gives one of its own (support/tests/dds_loopback_default.cpp).
add_library(vantorel_dds_loopback OBJECT ${PROJECT_SOURCE_DIR}/support/tests/dds_loopback_default.cpp)
target_link_libraries(vantorel_dds_loopback PRIVATE vantorel_flags)

# Test code in the sanitizer trees compiles without optimization (the libraries it tests keep
# theirs): most of a debug unit's time is code generation, and test units at -O0 take 7-20% less
# CPU time (exec-graph-runner's first test batch 254 -> 203 seconds), while the tests spend their
# run in the libraries and the processes they start. Test programs and the test-support libraries
# (loopback servers, fake peers) link it.
#
# In the AddressSanitizer tree the test code also leaves out three of UndefinedBehaviorSanitizer's
# checks, which cost a third of a test unit's CPU time between them (the rest of the checks stay,
# and the libraries keep every check): `null` and `alignment` check every pointer a member is read
# through and every reference bound (one check of both: leaving out one of them saves nothing),
# `pointer-overflow` every pointer sum. A test that reads through a null pointer still stops
# with AddressSanitizer's report of the access, and one that reads beyond its object (where an
# overflowed pointer leads) with its report of the overflow; misaligned reads are the byte
# readers' concern, in the libraries.
add_library(vantorel_test_code INTERFACE)
if(VANTOREL_SANITIZE OR VANTOREL_TSAN)
  target_compile_options(vantorel_test_code INTERFACE -O0)
endif()
if(VANTOREL_SANITIZE)
  target_compile_options(vantorel_test_code INTERFACE -fno-sanitize=null,alignment,pointer-overflow)
endif()

# vantorel_test_unity(<target>): compiles the target's sources in unity batches.
function(vantorel_test_unity target)
  if(VANTOREL_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VANTOREL_TEST_UNITY_BATCH})
    # g++ takes the batched files for headers (they are included by the batch's source) and warns
    # of every class in them with a member of a type of no linkage, e.g. a coroutine frame that
    # holds a test's lambda; in a source file that is no fault.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# vantorel_add_test(<name> LABEL <unit|integration|e2e> SOURCES <files...> LIBS <targets...> [CONCURRENCY])
# One GoogleTest executable carrying the label. A unit program runs as VANTOREL_UNIT_SHARDS ctest
# tests named <name>/<i>, each a shard of its cases (run one case with the program itself and
# --gtest_filter); every integration or e2e case is a ctest test of its own, in a process of its
# own (they start agents, peers and servers, and take seconds).
# CONCURRENCY: the program's tests also run under ThreadSanitizer in CI; in the ThreadSanitizer
# build their label is `concurrency` (one label per program: the discovery script would split a
# list of them).
function(vantorel_add_test name)
  cmake_parse_arguments(T "CONCURRENCY" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  set(sharded FALSE)
  if(T_LABEL STREQUAL "unit")
    set(sharded TRUE)
  endif()
  if(T_CONCURRENCY AND VANTOREL_TSAN)
    set(T_LABEL concurrency)
  endif()
  if(T_CONCURRENCY)
    add_dependencies(concurrency_tests ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  vantorel_test_unity(${name})
  vantorel_outside_product(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantorel_flags vantorel_test_code vantorel_test_link vantorel_skip_report vantorel_stop_signals vantorel_dds_loopback GTest::gtest GTest::gtest_main GTest::gmock)
  if(sharded)
    math(EXPR last "${VANTOREL_UNIT_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${name}/${i} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${name}/${i} PROPERTIES
        LABELS ${T_LABEL}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${VANTOREL_UNIT_SHARDS};GTEST_SHARD_INDEX=${i};VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTOREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
      list(FIND vantorel_test_costs ${name}/${i} at)
      if(at GREATER_EQUAL 0)
        math(EXPR at "${at} + 1")
        list(GET vantorel_test_costs ${at} cost)
        set_tests_properties(${name}/${i} PROPERTIES COST ${cost})
      endif()
    endforeach()
  else()
    # The listing runs as ctest starts, once per rebuilt program, all programs in turn: on a
    # loaded machine a sanitizer program's start took more than the default 5 s, and ctest
    # then ran nothing. The limit bounds a program that hangs.
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 120
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES LABELS ${T_LABEL}
                 # one variable per property: the discovery script flattens list values
                 ENVIRONMENT "VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "VANTOREL_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
    # the longest tests' costs, after the directory's discovered tests (ctest includes the files
    # in this order)
    set(costs ${PROJECT_SOURCE_DIR}/cmake/test-costs.cmake)
    get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
    list(REMOVE_ITEM includes ${costs})
    set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes} ${costs})
  endif()
endfunction()

# vantorel_add_component_tests(<prefix> LIBS <targets...> [FIXTURES <targets...>] [CONCURRENCY <files...>])
# Gathers <component>/tests/*.cpp into test programs by label: files ending in
# _integration_test.cpp or _e2e_test.cpp go to <prefix>_integration / <prefix>_e2e,
# a file ending in _standalone_test.cpp gets a unit program of its own (for tests that
# replace process-wide hooks such as operator new), every other file goes to <prefix> (unit).
# CONCURRENCY names unit test files (in tests/) that exercise threads: in the ThreadSanitizer
# build (VANTOREL_TSAN) they make a program of their own, <prefix>_concurrency, so that CI
# builds and runs only them under ThreadSanitizer; elsewhere they stay in <prefix>.
# FIXTURES: test-support libraries (loopback servers, fake peers) that every program links but
# the CONCURRENCY files do not use: the ThreadSanitizer program leaves them out, so that CI does
# not build them under ThreadSanitizer.
function(vantorel_add_component_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS;FIXTURES;CONCURRENCY" ${ARGN})
  set(concurrency_libs ${T_LIBS})
  list(APPEND T_LIBS ${T_FIXTURES})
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
    vantorel_add_test(${prefix}_concurrency LABEL unit SOURCES ${concurrency} LIBS ${concurrency_libs} CONCURRENCY)
  endif()
  if(unit)
    vantorel_add_test(${prefix} LABEL unit SOURCES ${unit} LIBS ${T_LIBS})
  endif()
endfunction()
