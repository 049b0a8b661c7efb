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
    shell32 ole32 userenv bcrypt secur32 user32 gdi32 dwmapi)

# One library of the client: the folder src/NAME becomes the static library ombrel_NAME.
# Its headers are reachable as "NAME/..." only from itself and from the libraries that link
# it: each library has an include root of its own in the build tree, holding one link to
# its folder, so a header of a floor above, or of a leaf not linked, is not found and an
# upward include fails to compile. DEPS: the floors and leaves below that its headers
# need (passed on to whoever links it); PRIVATE_DEPS: those only its sources need. A dep is
# a client library's short name or any target.
#   ombrel_client_library(shell DEPS platform)
function(ombrel_client_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;SOURCES" ${ARGN})
  set(dir ${CMAKE_SOURCE_DIR}/src/${name})
  ombrel_glob_sources(srcs ${dir})
  set(target ombrel_${name})
  add_library(${target} STATIC ${srcs} ${ARG_SOURCES})
  set(root ${CMAKE_BINARY_DIR}/include/${name})
  file(MAKE_DIRECTORY ${root})
  set(link ${root}/${name})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} linked)
    if(NOT linked STREQUAL dir)
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT IS_SYMLINK ${link})
    file(CREATE_LINK ${dir} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
  foreach(kind DEPS PRIVATE_DEPS)
    set(scope PUBLIC)
    if(kind STREQUAL "PRIVATE_DEPS")
      set(scope PRIVATE)
    endif()
    foreach(dep IN LISTS ARG_${kind})
      if(TARGET ombrel_${dep})
        target_link_libraries(${target} ${scope} ombrel_${dep})
      else()
        target_link_libraries(${target} ${scope} ${dep})
      endif()
    endforeach()
  endforeach()
  # GCC 12 wrongly reports Asio's coroutine frames as freed by a mismatched operator delete.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
  set_property(GLOBAL APPEND PROPERTY OMBREL_CLIENT_LIBRARIES ${target})
endfunction()

# Compiles each library and program in batches of sources: one generated source includes
# several of them, so that the Asio, Beast and JSON templates they share are parsed and
# instantiated once per batch rather than once per file (a clean build of both targets took
# about 2.5 times the compiler time file by file). A generated source names its files by paths
# relative to itself, so it reads the same in every clone and the compiler cache serves a
# clone at another path. Compiled file by file as before: sources with compile settings of
# their own (they differ from the batch's), sources outside the source tree (generated
# ones), sources marked SKIP_UNITY_BUILD_INCLUSION, and other languages.
set(OMBREL_UNITY_BATCH 8 CACHE STRING "Sources per batch when OMBREL_UNITY is on")

function(ombrel_unity target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(bin ${target} BINARY_DIR)
  get_target_property(sources ${target} SOURCES)
  set(batched)
  set(kept)
  foreach(src IN LISTS sources)
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    set(alone FALSE)
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES SKIP_UNITY_BUILD_INCLUSION
                 GENERATED)
      get_source_file_property(value ${src} TARGET_DIRECTORY ${target} ${prop})
      if(value)
        set(alone TRUE)
      endif()
    endforeach()
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR ${path} NORMALIZE in_tree)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${path} NORMALIZE in_build)
    if(alone OR NOT in_tree OR in_build OR NOT path MATCHES "\\.(cpp|cc)$")
      list(APPEND kept ${src})
    else()
      list(APPEND batched ${path})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(unity_dir ${bin}/unity)
  set(made)
  # Batches of even size: nine sources make batches of five and four, not eight and one.
  math(EXPR batches "(${count} + ${OMBREL_UNITY_BATCH} - 1) / ${OMBREL_UNITY_BATCH}")
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  math(EXPR last "${count} - 1")
  foreach(first RANGE 0 ${last} ${size})
    list(SUBLIST batched ${first} ${size} batch)
    set(text "// Generated by the build: these sources of ${target}, compiled as one.\n")
    foreach(path IN LISTS batch)
      file(RELATIVE_PATH rel ${unity_dir} ${path})
      string(APPEND text "#include \"${rel}\"\n")
    endforeach()
    list(LENGTH made index)
    set(out ${unity_dir}/${target}_${index}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT "${text}" @ONLY)
    list(APPEND made ${out})
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${made})
endfunction()

# Every library and program defined in the folder and the folders below it.
function(ombrel_unity_everything dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    ombrel_unity(${target})
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ombrel_unity_everything(${sub})
  endforeach()
endfunction()
