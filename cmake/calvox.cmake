# calvox_package(<name>
#   SOURCES <files...>        library sources (a static library named <name>)
#   DEPS <targets...>         libraries it links publicly
#   TESTS <files...>          gtest sources, built into <name>_test
#   TEST_DEPS <targets...>    extra libraries for the tests only
#   LABELS <labels...>        ctest labels (e.g. "concurrent" for the ThreadSanitizer run))
#
# Folders use the source root as include root: #include "pkg/base/error.hpp".
# Files listed but not (yet) present are skipped with a warning, so that one
# package in the middle of an edit does not stop everyone else's configure.
function(calvox_existing out)
  set(found "")
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f})
      set(path ${f})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(EXISTS ${path})
      list(APPEND found ${f})
    else()
      message(WARNING "calvox: ${path} is listed but does not exist; skipped")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(calvox_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS" ${ARGN})
  calvox_existing(P_SOURCES ${P_SOURCES})
  calvox_existing(P_TESTS ${P_TESTS})
  if(NOT P_SOURCES)
    message(WARNING "calvox: package ${name} has no sources yet; skipped")
    return()
  endif()
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  if(CALVOX_TESTS AND P_TESTS)
    add_executable(${name}_test ${P_TESTS})
    target_compile_options(${name}_test PRIVATE -Wall -Wextra)
    target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} calvox_test_main)
    # One label word per test ("<package>" or "<package>:concurrent"): a list
    # does not survive gtest_discover_tests' property forwarding. ctest -L takes
    # a regular expression, so -L concurrent and -L <package> both select it.
    set(labels ${name})
    if(P_LABELS)
      string(REPLACE ";" ":" labels "${name};${P_LABELS}")
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 300)
  endif()
endfunction()

# calvox_fuzzer(<name> SOURCES <files...> DEPS <targets...>)
function(calvox_fuzzer name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY CALVOX_FUZZERS ${name})
endfunction()
