# Shared compile settings and helpers for every module.

add_library(orvinta_options INTERFACE)
target_compile_options(orvinta_options INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 takes Asio's aligned coroutine-frame allocation and its matching
# delete for a mismatch, in every target that runs Asio coroutines.
target_compile_options(orvinta_options INTERFACE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
# lld links the sanitizer test programs about three times faster than ld.bfd;
# with a warm cache linking is most of a build. It also names a shared
# library only when code the link keeps calls it (ld.bfd counts the dropped
# sections' calls too), so GCC's programs link with it as well.
find_program(ORVINTA_LLD ld.lld)
if(ORVINTA_LLD AND CMAKE_CXX_COMPILER_ID MATCHES "^(Clang|GNU)$")
  target_link_options(orvinta_options INTERFACE -fuse-ld=lld)
endif()
if(ORVINTA_WERROR)
  target_compile_options(orvinta_options INTERFACE -Werror)
endif()
# Optimised builds put each function and object in a section of its own, so
# that the link drops what no program reaches and what a program runs lies
# on fewer pages.
target_compile_options(orvinta_options INTERFACE "$<$<NOT:$<CONFIG:Debug>>:-ffunction-sections;-fdata-sections>")
target_link_options(orvinta_options INTERFACE "$<$<NOT:$<CONFIG:Debug>>:-Wl,--gc-sections;-Wl,-z,keep-text-section-prefix>")
# A program names only the shared libraries it calls: one that a module links
# for code this program leaves out is not loaded with it.
target_link_options(orvinta_options INTERFACE -Wl,--as-needed)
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
  # The target comes at the end of the configure (orvinta_header_checks),
  # once every library it may look through exists. Imported libraries are
  # seen only from here: the folders of what the module links are read now.
  set(folders)
  set(later)
  get_target_property(type ${name} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${name} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(TARGET "${link}")
        _orvinta_usage_folders(${link} more)
        list(APPEND folders ${more})
      elseif(NOT link MATCHES "^-|\\$<|^/")
        list(APPEND later ${link})
      endif()
    endforeach()
  endif()
  set_property(TARGET ${name} PROPERTY ORVINTA_HEADER_UNITS ${units})
  set_property(TARGET ${name} PROPERTY ORVINTA_HEADER_LINK_FOLDERS ${folders})
  set_property(TARGET ${name} PROPERTY ORVINTA_HEADER_LINKS_LATER ${later})
  set_property(GLOBAL APPEND PROPERTY ORVINTA_HEADER_CHECKED ${name})
endfunction()

# The include folders a target's users see: its own and those of what it
# links publicly, all the way down.
function(_orvinta_usage_folders target out)
  set(seen ${ARGN})
  set(folders)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending item)
    # A static library's private links show as $<LINK_ONLY:...>: linked,
    # but their folders do not reach the users.
    if(item MATCHES "\\$<" OR NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${item} ${property})
      foreach(dir IN LISTS dirs)
        string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" dir "${dir}")
        if(dir AND NOT dir MATCHES "\\$<")
          list(APPEND folders ${dir})
        endif()
      endforeach()
    endforeach()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES folders)
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

# The header check targets. A header that a module source includes first is
# compiled on its own with that source, so it needs no unit of its own,
# unless it could lean on a folder the module's own compile sees and its
# users do not (a private link's headers, a private include folder).
function(orvinta_header_checks)
  get_property(modules GLOBAL PROPERTY ORVINTA_HEADER_CHECKED)
  foreach(name ${modules})
    get_target_property(source_dir ${name} SOURCE_DIR)
    get_target_property(units ${name} ORVINTA_HEADER_UNITS)
    get_target_property(type ${name} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      add_library(${name}_header_check OBJECT ${units})
      target_link_libraries(${name}_header_check PRIVATE ${name})
      continue()
    endif()
    # What the module's users see, and what only its own compile sees. A
    # link that is still no target here may bring folders nobody can read:
    # then every header keeps its unit.
    _orvinta_usage_folders(${name} visible)
    get_target_property(private ${name} ORVINTA_HEADER_LINK_FOLDERS)
    get_target_property(later ${name} ORVINTA_HEADER_LINKS_LATER)
    set(unknown FALSE)
    foreach(link IN LISTS later)
      if(TARGET "${link}")
        _orvinta_usage_folders(${link} more)
        list(APPEND private ${more})
      elseif(link MATCHES "::")
        set(unknown TRUE)
      endif()
    endforeach()
    get_target_property(own ${name} INCLUDE_DIRECTORIES)
    foreach(dir IN LISTS own)
      if(NOT dir MATCHES "\\$<")
        list(APPEND private ${dir})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES private)
    list(REMOVE_ITEM private ${visible} /usr/include)
    # The headers each source includes first.
    file(GLOB_RECURSE sources ${source_dir}/src/*.cpp)
    set(first)
    foreach(source ${sources})
      file(STRINGS ${source} line REGEX "^[ \t]*#" LIMIT_COUNT 1)
      if(line MATCHES "^#include \"([^\"]+)\"$")
        list(APPEND first ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(kept)
    foreach(unit ${units})
      file(STRINGS ${unit} line LIMIT_COUNT 1)
      string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" header "${line}")
      set(keep TRUE)
      if(header IN_LIST first AND NOT unknown)
        set(keep FALSE)
        set(path ${source_dir}/include/${header})
        get_filename_component(here ${path} DIRECTORY)
        file(STRINGS ${path} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        foreach(include IN LISTS includes)
          string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${include}")
          set(named ${CMAKE_MATCH_1})
          if(include MATCHES "\"" AND EXISTS ${here}/${named})
            continue()
          endif()
          set(found "")
          foreach(dir IN LISTS visible)
            if(EXISTS ${dir}/${named})
              set(found visible)
              break()
            endif()
          endforeach()
          if(NOT found)
            foreach(dir IN LISTS private)
              if(EXISTS ${dir}/${named})
                set(found private)
                break()
              endif()
            endforeach()
          endif()
          # A private folder's header, or a quoted one found nowhere.
          if(found STREQUAL "private" OR (NOT found AND include MATCHES "\""))
            set(keep TRUE)
            break()
          endif()
        endforeach()
      endif()
      if(keep)
        list(APPEND kept ${unit})
      endif()
    endforeach()
    if(kept)
      add_library(${name}_header_check OBJECT ${kept})
      target_link_libraries(${name}_header_check PRIVATE ${name})
    endif()
  endforeach()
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
