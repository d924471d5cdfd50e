# calvox_package(<name>
#   SOURCES <files...>        library sources (a static library named <name>)
#   DEPS <targets...>         libraries it links publicly
#   TESTS <files...>          gtest sources, built into <name>_test
#   TEST_DEPS <targets...>    extra libraries for the tests only
#   LABELS <labels...>        ctest labels (e.g. "concurrent" for the ThreadSanitizer run))
#
# Folders use the source root as include root: #include "pkg/base/error.hpp".
#
# Test sources are compiled without optimisation (CALVOX_TEST_COMPILE_OPTIONS,
# default -O0): the libraries they test keep the build's flags, and the
# gtest/gmock-heavy test files compile in less than half the time.
set(CALVOX_TEST_COMPILE_OPTIONS "-O0" CACHE STRING "extra compile options of the test executables")
# A package's test files are compiled as one unit (a CMake unity build): they
# share the gtest/gmock templates and the package's headers, so one unit costs
# about a third of the files compiled apart. Turn it off to rebuild only the
# test file being edited.
option(CALVOX_UNITY_TESTS "compile each test executable's sources as one unit" ON)
# Clang checks the lock rules written as annotations (pkg/base/thread_annotations.hpp)
# on our own code; a breach fails the build. Other compilers ignore the annotations.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CALVOX_WARNING_OPTIONS -Wthread-safety -Werror=thread-safety)
else()
  set(CALVOX_WARNING_OPTIONS "")
endif()
# Every listed file must exist: a missing one stops the configure, so a file
# renamed or deleted without its list shows at once and never silently drops
# code or tests from the build.
function(calvox_existing out)
  foreach(f IN LISTS ARGN)
    if(IS_ABSOLUTE ${f})
      set(path ${f})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "calvox: ${path} is listed but does not exist")
    endif()
  endforeach()
  set(${out} ${ARGN} PARENT_SCOPE)
endfunction()

function(calvox_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;LABELS" ${ARGN})
  calvox_existing(P_SOURCES ${P_SOURCES})
  calvox_existing(P_TESTS ${P_TESTS})
  if(NOT P_SOURCES)
    message(FATAL_ERROR "calvox: package ${name} lists no sources")
  endif()
  add_library(${name} STATIC ${P_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -Wall -Wextra ${CALVOX_WARNING_OPTIONS})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  if(CALVOX_TESTS AND P_TESTS)
    calvox_test(${name}_test
      SOURCES ${P_TESTS}
      DEPS ${name} ${P_TEST_DEPS}
      LABELS ${name} ${P_LABELS})
    if(CALVOX_UNITY_TESTS)
      set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  endif()
endfunction()

# calvox_test(<target>
#   SOURCES <files...>        gtest sources (linked with the common test main)
#   DEPS <targets...>         libraries they test and use
#   DEFINITIONS <defs...>     compile definitions (e.g. folders of test data)
#   LABELS <labels...>        ctest labels; the first is usually the package
#   TIMEOUT <seconds>         per CTest test (default 300)
#   RUN_WITH <command...>)    run the whole executable as one CTest test
#                             named <target> less "_test", under this command
#                             (e.g. scripts/netns-run.sh); without it every
#                             gtest case is its own CTest test
# A test executable, registered with the aggregate targets (calvox_tests,
# calvox_concurrent_tests when "concurrent" is among the labels).
function(calvox_test target)
  cmake_parse_arguments(P "" "TIMEOUT" "SOURCES;DEPS;DEFINITIONS;LABELS;RUN_WITH" ${ARGN})
  calvox_existing(P_SOURCES ${P_SOURCES})
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 300)
  endif()
  add_executable(${target} ${P_SOURCES})
  target_compile_options(${target} PRIVATE -Wall -Wextra ${CALVOX_WARNING_OPTIONS} ${CALVOX_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${P_DEFINITIONS})
  target_link_libraries(${target} PRIVATE ${P_DEPS} calvox_test_main)
  # In the fuzzers' build only the libraries need the fuzzers' coverage
  # instrumentation; test sources compile and run faster without it.
  if(CALVOX_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  # One label word per test ("<package>" or "<package>:concurrent"): a list
  # does not survive gtest_discover_tests' property forwarding. ctest -L takes
  # a regular expression, so -L concurrent and -L <package> both select it.
  string(REPLACE ";" ":" labels "${P_LABELS}")
  if(P_RUN_WITH)
    string(REGEX REPLACE "_test$" "" test_name ${target})
    add_test(NAME ${test_name} COMMAND ${P_RUN_WITH} $<TARGET_FILE:${target}>)
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT ${P_TIMEOUT})
  else()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT ${P_TIMEOUT})
  endif()
  calvox_register_test(${target} LABELS ${P_LABELS})
endfunction()

# calvox_register_test(<target> [LABELS <labels...>])
# Adds a test executable to the aggregate target calvox_tests, and to
# calvox_concurrent_tests when "concurrent" is among its labels. Test
# executables that are no gtest binary (the node end-to-end suites) call it
# directly; calvox_test calls it for every other.
function(calvox_register_test target)
  cmake_parse_arguments(P "" "" "LABELS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CALVOX_TEST_TARGETS ${target})
  if("concurrent" IN_LIST P_LABELS)
    set_property(GLOBAL APPEND PROPERTY CALVOX_CONCURRENT_TEST_TARGETS ${target})
  endif()
endfunction()

# Called once at the end of the top-level CMakeLists.txt.
function(calvox_aggregate_targets)
  foreach(pair "calvox_tests;CALVOX_TEST_TARGETS" "calvox_concurrent_tests;CALVOX_CONCURRENT_TEST_TARGETS"
          "calvox_fuzzers;CALVOX_FUZZERS")
    list(GET pair 0 aggregate)
    list(GET pair 1 prop)
    get_property(members GLOBAL PROPERTY ${prop})
    add_custom_target(${aggregate})
    if(members)
      add_dependencies(${aggregate} ${members})
    endif()
  endforeach()
endfunction()

# calvox_fuzzer(<name> SOURCES <files...> DEPS <targets...>)
function(calvox_fuzzer name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra ${CALVOX_WARNING_OPTIONS})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY CALVOX_FUZZERS ${name})
endfunction()
