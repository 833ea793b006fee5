# Walks over the project's own targets, for the build settings that are given
# by what a target links rather than by where it is defined.

# Every buildsystem target defined in DIR and below it.
function(kvr_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kvr_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The targets whose usage requirements reach TARGET's compile: what it links,
# and what those pass on, transitively. Generator expressions are not
# followed; nothing they choose between differs in compile flags here.
function(kvr_usage_closure target out)
  set(seen)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^(\\$<|::@)" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    # Packages found in a subfolder are not targets here; their names are
    # enough.
    if(TARGET "${item}")
      get_target_property(more ${item} INTERFACE_LINK_LIBRARIES)
      if(more)
        list(APPEND queue ${more})
      endif()
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()
