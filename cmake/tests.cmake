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
               ENVIRONMENT "VANTOREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VANTOREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
