# Precompiled headers for the project's own targets.
#
# A source of ours is a few hundred lines; what it includes of the standard
# library, JUCE and the test framework is some 100 000, and parsing those is
# most of its compile time. Each set of headers below is precompiled once per
# build folder by a small target of its own and reused by every target whose
# compile flags match it.
#
# GCC takes a precompiled header only when the compile matches the one that
# made it: the sanitizer, position independence (libraries -fPIC, programs
# -fPIE) and every macro the headers read (the test framework's
# GTEST_HAS_PTHREAD). So the sets are told apart by what a target links: JUCE,
# JUCE's GUI modules, the test framework, the benchmark library, nlohmann::json,
# and whether it is a program. A set used by fewer sources than
# KVR_PCH_MIN_SOURCES is not worth its own compile; its targets go without.
# Where a precompiled header cannot be used the compiler reads the same
# headers as text, so a mismatch costs time, never a different result; it is
# reported (-Winvalid-pch).
#
# The precompiled header is prepended to every source of a target (-include):
# a source that forgets an include still compiles here, and fails in a build
# with KVR_PRECOMPILED_HEADERS off, or with clang, which is built without
# them (the fuzz targets).

option(KVR_PRECOMPILED_HEADERS "Precompile the library headers most sources include (GCC)" ON)
set(KVR_PCH_MIN_SOURCES 6 CACHE STRING "Fewest sources that a set of precompiled headers must serve")

set(KVR_PCH_STD_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib>
    <cstring> <functional> <limits> <map> <memory> <mutex> <optional> <string> <thread> <vector>)
set(KVR_PCH_JUCE_HEADERS
    <juce_core/juce_core.h> <juce_events/juce_events.h> <juce_audio_basics/juce_audio_basics.h>)
set(KVR_PCH_JUCE_GUI_HEADERS
    <juce_data_structures/juce_data_structures.h> <juce_audio_formats/juce_audio_formats.h>
    <juce_graphics/juce_graphics.h> <juce_gui_basics/juce_gui_basics.h>)
set(KVR_PCH_GTEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
set(KVR_PCH_BENCHMARK_HEADERS <benchmark/benchmark.h>)
set(KVR_PCH_JSON_HEADERS <nlohmann/json.hpp>)

# The set of precompiled headers TARGET can take, as a key naming its parts,
# or "" for none.
function(kvr_pch_key target out)
  set(${out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  get_target_property(imported ${target} IMPORTED)
  if(imported OR NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  kvr_usage_closure(${target} closure)
  # Only our own code: it shares one set of flags through kvr_warnings.
  if(NOT kvr_warnings IN_LIST closure)
    return()
  endif()
  set(key)
  if(juce_config IN_LIST closure)
    list(APPEND key juce)
    if(juce_gui IN_LIST closure)
      list(APPEND key gui)
    endif()
  endif()
  if(GTest::gtest IN_LIST closure OR GTest::gmock IN_LIST closure OR GTest::gtest_main IN_LIST closure)
    list(APPEND key gtest)
  endif()
  if(benchmark::benchmark IN_LIST closure)
    list(APPEND key benchmark)
  endif()
  if(nlohmann_json::nlohmann_json IN_LIST closure AND NOT juce IN_LIST key)
    list(APPEND key json)
  endif()
  if(type STREQUAL "EXECUTABLE")
    list(APPEND key program)
  else()
    list(APPEND key library)
  endif()
  list(JOIN key _ key)
  set(${out} ${key} PARENT_SCOPE)
endfunction()

function(kvr_pch_cxx_source_count target out)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH sources count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# The target that makes the precompiled header of KEY: a stub source compiled
# with exactly the flags of the targets that reuse it.
function(kvr_pch_donor key out)
  set(donor kvr_pch_${key})
  set(stub ${CMAKE_BINARY_DIR}/pch/${donor}.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// Compiled only to make the precompiled header.\n")
  add_library(${donor} OBJECT EXCLUDE_FROM_ALL ${stub})
  target_link_libraries(${donor} PRIVATE kvr_warnings)
  set(headers ${KVR_PCH_STD_HEADERS})
  string(REPLACE "_" ";" parts ${key})
  if(juce IN_LIST parts)
    target_link_libraries(${donor} PRIVATE juce_config)
    list(APPEND headers ${KVR_PCH_JUCE_HEADERS})
  endif()
  if(gui IN_LIST parts)
    list(APPEND headers ${KVR_PCH_JUCE_GUI_HEADERS})
  endif()
  if(gtest IN_LIST parts)
    target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock)
    list(APPEND headers ${KVR_PCH_GTEST_HEADERS})
  endif()
  if(benchmark IN_LIST parts)
    target_link_libraries(${donor} PRIVATE benchmark::benchmark)
    list(APPEND headers ${KVR_PCH_BENCHMARK_HEADERS})
  endif()
  if(json IN_LIST parts)
    target_link_libraries(${donor} PRIVATE nlohmann_json::nlohmann_json)
    list(APPEND headers ${KVR_PCH_JSON_HEADERS})
  endif()
  if(program IN_LIST parts)
    # Programs compile -fPIE: so must the header they take.
    set_target_properties(${donor} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${donor} PRIVATE -fPIE)
  endif()
  target_precompile_headers(${donor} PRIVATE ${headers})
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

# Gives every target of ours below the source folder the precompiled headers
# that match it. Called once, after every target is defined.
function(kvr_precompile_headers)
  if(NOT KVR_PRECOMPILED_HEADERS OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # The donors link the same packages as their users, from this folder.
  find_package(GTest QUIET)
  find_package(benchmark QUIET)
  find_package(nlohmann_json 3.11 QUIET)
  kvr_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(keys)
  foreach(target IN LISTS targets)
    kvr_pch_key(${target} key)
    if(key STREQUAL "")
      continue()
    endif()
    kvr_pch_cxx_source_count(${target} count)
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
      set(sources_${key} 0)
    endif()
    list(APPEND users_${key} ${target})
    math(EXPR sources_${key} "${sources_${key}} + ${count}")
  endforeach()
  foreach(key IN LISTS keys)
    if(sources_${key} LESS KVR_PCH_MIN_SOURCES)
      message(VERBOSE "No precompiled headers (${sources_${key}} sources): ${users_${key}}")
      continue()
    endif()
    kvr_pch_donor(${key} donor)
    message(VERBOSE "${donor} (${sources_${key}} sources): ${users_${key}}")
    foreach(target IN LISTS users_${key})
      target_precompile_headers(${target} REUSE_FROM ${donor})
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
    endforeach()
  endforeach()
endfunction()
