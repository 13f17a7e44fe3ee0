# Shared compile settings and helpers for every module.

add_library(orvinta_options INTERFACE)
target_compile_options(orvinta_options INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
# delete for a mismatch, in every target that runs Asio coroutines.
target_compile_options(orvinta_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
# lld links the sanitizer test programs about three times faster than ld.bfd;
# with a warm cache linking is most of a build.
find_program(ORVINTA_LLD ld.lld)
if(ORVINTA_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_link_options(orvinta_options INTERFACE -fuse-ld=lld)
endif()
if(ORVINTA_WERROR)
  target_compile_options(orvinta_options INTERFACE -Werror)
endif()
# The sanitizer build and the fuzz build share one set of sanitizers; fuzzing
# adds coverage instrumentation, so one tree can run the tests and the fuzzers.
if(ORVINTA_SANITIZE OR ORVINTA_FUZZ)
  target_compile_options(orvinta_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # clang 14 cannot emit UBSan's function-type check inside coroutines.
  target_compile_options(orvinta_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  target_link_options(orvinta_options INTERFACE -fsanitize=address,undefined)
endif()
if(ORVINTA_FUZZ)
  # Libraries get coverage instrumentation; the fuzzers link the libFuzzer driver.
  target_compile_options(orvinta_options INTERFACE -fsanitize=fuzzer-no-link)
  # The usual mark of a build that never ships; code may lower work limits under it.
  target_compile_definitions(orvinta_options INTERFACE FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
endif()

# orvinta_module(NAME <target> [DEPENDS <libs...>] [PRIVATE_DEPENDS <libs...>])
# A module is one static library: headers under include/, sources under src/.
function(orvinta_module name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC orvinta_options ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  orvinta_header_check(${name})
endfunction()

# Compiles every public header of a module on its own, so each one includes
# what it needs.
# Only the build that CI runs once turns these on (ORVINTA_HEADER_CHECKS).
function(orvinta_header_check name)
  if(NOT ORVINTA_HEADER_CHECKS)
    return()
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/include
    ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
  if(NOT headers)
    return()
  endif()
  set(units)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER ${header} stem)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/header_check/${stem}.cpp)
    if(NOT EXISTS ${unit})
      file(WRITE ${unit} "#include \"${header}\"\n")
    endif()
    list(APPEND units ${unit})
  endforeach()
  add_library(${name}_header_check OBJECT ${units})
  target_link_libraries(${name}_header_check PRIVATE ${name})
endfunction()

# orvinta_unity_sources(<target> <out-var> <sources...>) writes unity units
# of ORVINTA_UNITY_BATCH_SIZE sources each. CMake's own unity files include
# their sources by absolute path, so a clone in another folder missed ccache
# for every test unit; these include them relative to the build folder.
function(orvinta_unity_sources target out)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/unity/${target})
  set(units)
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH ARGN total)
  foreach(source ${ARGN})
    file(RELATIVE_PATH relative ${folder} ${source})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR total "${total} - 1")
    if(count EQUAL ORVINTA_UNITY_BATCH_SIZE OR total EQUAL 0)
      set(unit ${folder}/unity_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}")
      list(APPEND units ${unit})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${units} PARENT_SCOPE)
endfunction()

# orvinta_tests(<module>) makes one test program per folder under tests/
# (tests/Foo/*.cpp becomes <module>_Foo_tests) and registers it with CTest.
# tests/support/*.cpp is built once per module, as <module>_test_support.
# The groups named after LAB bring up the end-to-end lab, one run of which
# the machine holds at a time: CTest runs them one after another (the
# resource lock "orvinta-lab"), so no test's time limit runs while it waits.
# Every test program also reaches the shared header-only helpers of
# OrvintaPlatformTesting (platform/tests/support) and OrvintaCodingTesting
# (OrvintaCoding/tests/support).
# Test programs are unity builds (ORVINTA_UNITY_TESTS): file-local names in
# one group must not clash.
function(orvinta_tests module)
  if(NOT ORVINTA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPENDS;LAB" ${ARGN})
  file(GLOB folders LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(base ${module}_test_support)
  if(support)
    add_library(${base} STATIC ${support})
  else()
    add_library(${base} INTERFACE)
  endif()
  get_target_property(kind ${base} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${base} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(${base} ${scope} ${module} ${ARG_DEPENDS} OrvintaPlatformTesting OrvintaCodingTesting GTest::gtest GTest::gmock)
  foreach(folder ${folders})
    if(NOT IS_DIRECTORY ${folder})
      continue()
    endif()
    get_filename_component(group ${folder} NAME)
    # A folder with a CMakeLists.txt of its own is a library or a helper
    # program of the tests, not a group.
    if(group STREQUAL "support" OR group STREQUAL "fuzz" OR EXISTS ${folder}/CMakeLists.txt)
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(target ${module}_${group}_tests)
    if(ORVINTA_UNITY_TESTS)
      orvinta_unity_sources(${target} units ${sources})
      add_executable(${target} ${units})
      # Inside a unity unit each test source counts as an included file, and
      # GCC would warn about every fixture in an anonymous namespace.
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
    else()
      add_executable(${target} ${sources})
    endif()
    target_link_libraries(${target} PRIVATE ${base} GTest::gtest_main)
    if(group IN_LIST ARG_LAB)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RESOURCE_LOCK orvinta-lab)
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()

if(ORVINTA_BUILD_TESTS)
  include(GoogleTest)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/BuildSettings.cmake)

# orvinta_fuzzer(<name> <sources...> LINK <libs...>) makes a libFuzzer program
# under <build>/fuzzers when ORVINTA_FUZZ is ON (clang); otherwise nothing.
# The target orvinta_fuzzers builds all of them and only what they link.
if(ORVINTA_FUZZ)
  add_custom_target(orvinta_fuzzers)
endif()
function(orvinta_fuzzer name)
  if(NOT ORVINTA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  # The sanitizers come with orvinta_options; repeating them here would let
  # CMake drop the second -fno-sanitize=function as a duplicate and so turn
  # the function check back on, which clang 14 cannot emit in coroutines.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE orvinta_options ${ARG_LINK})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers ORVINTA_TEST_SIDE ON)
  add_dependencies(orvinta_fuzzers ${name})
endfunction()
