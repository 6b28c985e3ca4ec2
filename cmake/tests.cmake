# vantorel_add_test(<name> LABEL <unit|integration|e2e> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable; each test case becomes a ctest test carrying the label.
function(vantorel_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vantorel_flags GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${T_LABEL}
               # one variable per property: the discovery script flattens list values
               ENVIRONMENT "VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "VANTOREL_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()

# vantorel_add_component_tests(<prefix> LIBS <targets...>)
# Gathers <component>/tests/*.cpp into test programs by label: files ending in
# _integration_test.cpp or _e2e_test.cpp go to <prefix>_integration / <prefix>_e2e,
# a file ending in _standalone_test.cpp gets a unit program of its own (for tests that
# replace process-wide hooks such as operator new), every other file goes to <prefix> (unit).
function(vantorel_add_component_tests prefix)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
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
  if(unit)
    vantorel_add_test(${prefix} LABEL unit SOURCES ${unit} LIBS ${T_LIBS})
  endif()
endfunction()
