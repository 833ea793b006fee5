# JUCE from Debian's juce-modules-source, compiled from each module's own .cpp
# into two static libraries: juce_audio (no GUI; what the engine may link) and
# juce_gui (graphics, components, devices, processors).

find_path(JUCE_MODULES_DIR juce_core/juce_core.h
          PATHS /usr/share/juce/modules NO_DEFAULT_PATH REQUIRED)

set(KVR_JUCE_AUDIO_MODULES
    juce_core juce_events juce_data_structures juce_audio_basics juce_audio_formats
    juce_dsp juce_cryptography)
set(KVR_JUCE_GUI_MODULES
    juce_graphics juce_gui_basics juce_gui_extra juce_audio_devices juce_audio_processors
    juce_audio_utils)

# Debian's juce_core.h forces the bundled codecs off, so the system libraries
# are linked instead.
pkg_check_modules(JUCE_SYSLIBS REQUIRED IMPORTED_TARGET
                  zlib libpng libjpeg flac vorbis vorbisenc vorbisfile ogg)
pkg_check_modules(JUCE_GUI_SYSLIBS REQUIRED IMPORTED_TARGET freetype2 alsa)
pkg_check_modules(JUCE_X11 REQUIRED x11 xext xrandr xinerama xcursor xrender)

add_library(juce_config INTERFACE)
target_include_directories(juce_config SYSTEM INTERFACE ${JUCE_MODULES_DIR})
target_compile_definitions(juce_config INTERFACE
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_USE_CURL=0
    JUCE_WEB_BROWSER=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_ALSA=1
    JUCE_JACK=0
    JUCE_PLUGINHOST_VST3=0
    JUCE_PLUGINHOST_LV2=0
    JUCE_PLUGINHOST_LADSPA=0
    JUCE_PLUGINHOST_AU=0
    JUCE_STANDALONE_APPLICATION=0
    $<$<CONFIG:Release>:NDEBUG>
    $<$<CONFIG:Debug>:DEBUG=1>)
foreach(m IN LISTS KVR_JUCE_AUDIO_MODULES KVR_JUCE_GUI_MODULES)
  target_compile_definitions(juce_config INTERFACE JUCE_MODULE_AVAILABLE_${m}=1)
endforeach()

function(kvr_juce_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EXCLUDE_FROM_ALL" "" "")
  set(sources)
  foreach(m IN LISTS arg_UNPARSED_ARGUMENTS)
    list(APPEND sources ${JUCE_MODULES_DIR}/${m}/${m}.cpp)
  endforeach()
  if(arg_EXCLUDE_FROM_ALL)
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_compile_options(${name} PRIVATE -w)
  target_link_libraries(${name} PUBLIC juce_config Threads::Threads ${CMAKE_DL_LIBS} rt)
endfunction()

kvr_juce_library(juce_audio ${KVR_JUCE_AUDIO_MODULES})
target_link_libraries(juce_audio PUBLIC PkgConfig::JUCE_SYSLIBS)

# Built when something links it (the views and the editor), not with every
# build: it is most of JUCE's compile time.
kvr_juce_library(juce_gui EXCLUDE_FROM_ALL ${KVR_JUCE_GUI_MODULES})
# X11 is needed for its headers only; JUCE loads the library at run time.
target_include_directories(juce_gui SYSTEM PRIVATE ${JUCE_X11_INCLUDE_DIRS})
target_link_libraries(juce_gui PUBLIC juce_audio PkgConfig::JUCE_GUI_SYSLIBS)
