# The ThreadSanitizer build runs only the suites whose names hold "Threads"
# (scripts/test.sh). Its test programs are compiled from the sources that can
# hold such a suite: a source that defines tests without the word "Threads"
# anywhere in it is left out, and every source that defines none (mains, rigs,
# fixtures, replaced allocators) stays in. The tests it runs are the same; it
# compiles about a third of the test sources instead of all of them.
#
# Whether a source stays depends on its text, so in this build an edit of a
# test source configures the build again.

# Leaves out of every test program the sources that hold only unthreaded
# tests. Called once, after every target is defined.
function(kvr_keep_threaded_tests_only)
  kvr_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(test_definition "(^|\n)[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P|INSTANTIATE_TEST_SUITE_P|INSTANTIATE_TYPED_TEST_SUITE_P)[ \t]*\\(")
  foreach(program IN LISTS targets)
    get_target_property(type ${program} TYPE)
    kvr_usage_closure(${program} closure)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT (GTest::gtest IN_LIST closure OR GTest::gmock IN_LIST closure
                                             OR GTest::gtest_main IN_LIST closure))
      continue()
    endif()
    get_target_property(sources ${program} SOURCES)
    get_target_property(source_dir ${program} SOURCE_DIR)
    set(kept)
    set(threaded FALSE)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS ${path})
        list(APPEND kept ${source})
        continue()
      endif()
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
      file(READ ${path} text)
      if(NOT text MATCHES "${test_definition}")
        list(APPEND kept ${source})
      elseif(text MATCHES "Threads")
        list(APPEND kept ${source})
        set(threaded TRUE)
      endif()
    endforeach()
    # A program without a threaded suite is not built in this build; it is
    # left whole, as it must have sources to be defined at all.
    if(threaded)
      set_property(TARGET ${program} PROPERTY SOURCES ${kept})
    endif()
  endforeach()
endfunction()
