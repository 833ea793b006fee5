# Unity builds: the sources of each group in cmake/UnityGroups.cmake compiled
# as one translation unit.
#
# A source of ours costs a few seconds before its first line of code: the
# precompiled header is loaded and our own headers are parsed again for every
# source. A group of up to eight pays that once. The groups are written by
# scripts/unity-groups.py, which packs together only the sources of one
# folder (or library) whose file-local names, using-directives and macros
# cannot meet, so that no call binds to another file's helper; the build
# checks them again before it compiles a grouped source, and fails, naming
# the clash, when an edit made a group unsafe. A source in no group, as a new
# one is until the groups are written again, compiles alone.

option(KVR_UNITY_BUILD "Compile the sources of each group in cmake/UnityGroups.cmake together" ON)

function(kvr_unity_group name)
  foreach(path IN LISTS ARGN)
    set_property(GLOBAL PROPERTY KVR_UNITY_GROUP_OF_${PROJECT_SOURCE_DIR}/${path} ${name})
    set_property(GLOBAL APPEND PROPERTY KVR_UNITY_GROUPED_SOURCES ${PROJECT_SOURCE_DIR}/${path})
  endforeach()
endfunction()

# Gives every target of ours the unity groups of its sources. Called once,
# after every target is defined.
function(kvr_unity_builds)
  if(NOT KVR_UNITY_BUILD)
    return()
  endif()
  include(${PROJECT_SOURCE_DIR}/cmake/UnityGroups.cmake)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  get_property(grouped GLOBAL PROPERTY KVR_UNITY_GROUPED_SOURCES)
  set(stamp ${CMAKE_BINARY_DIR}/unity-groups.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND ${Python3_EXECUTABLE} scripts/unity-groups.py --check --stamp ${stamp}
                     DEPENDS ${grouped} ${PROJECT_SOURCE_DIR}/cmake/UnityGroups.cmake
                             ${PROJECT_SOURCE_DIR}/scripts/unity-groups.py
                     WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                     COMMENT "Checking that the unity groups still hold"
                     VERBATIM)
  add_custom_target(kvr_unity_check DEPENDS ${stamp})

  kvr_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(any FALSE)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
      get_property(group GLOBAL PROPERTY KVR_UNITY_GROUP_OF_${path})
      if(group)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
        set(any TRUE)
      endif()
    endforeach()
    if(any)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
      add_dependencies(${target} kvr_unity_check)
    endif()
  endforeach()
endfunction()
