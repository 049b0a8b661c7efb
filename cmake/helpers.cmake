# Collects the sources of one library from a folder tree: every .cpp below it except the
# listed entry files. Folders are globbed so that adding a file needs no build edit.
function(ombrel_glob_sources out dir)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${dir}/${ex})
  endforeach()
  # Platform-specific files of the other target never build.
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win\\.cpp$")
  endif()
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# Windows system libraries the platform layer needs.
set(OMBREL_WIN_SYSLIBS advapi32 crypt32 ws2_32 mswsock wininet rasapi32 fwpuclnt iphlpapi
    shell32 ole32 userenv bcrypt secur32 user32 gdi32)
