# wh_folder_library(<name> [SUBDIRS <dirs>...] [DEPS <libs>...])
# Builds every .cpp/.c file of the current source folder (not its subfolders, but
# those named in SUBDIRS) into the static library <name>. A folder without sources yet gives an INTERFACE library,
# so later folders can already name it as a dependency. main.cpp is the daemon's
# entry and never part of a library.
function(wh_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d ${ARG_SUBDIRS})
    file(GLOB _s CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND _srcs ${_s})
  endforeach()
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# wh_subfolder_sources(<var> <subdir>...) collects the sources of subfolders that
# belong to the same library (the audio folder's decoders, dsp and encoders).
function(wh_subfolder_sources var)
  set(_all)
  foreach(d ${ARGN})
    file(GLOB _s CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
    list(APPEND _all ${_s})
  endforeach()
  set(${var} ${_all} PARENT_SCOPE)
endfunction()
