# The folder outside the clone where the build's caches live (the Windows libcurl that
# scripts/bootstrap makes, the compiler cache), found the way scripts/lib/env.sh finds it.
if(DEFINED ENV{OMBREL_CACHE} AND NOT "$ENV{OMBREL_CACHE}" STREQUAL "")
  set(OMBREL_CACHE_DIR $ENV{OMBREL_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(OMBREL_CACHE_DIR $ENV{XDG_CACHE_HOME}/ombrel)
else()
  set(OMBREL_CACHE_DIR $ENV{HOME}/.cache/ombrel)
endif()

# A fresh clone or a wiped build folder takes its objects from ccache when it is installed
# (scripts/bootstrap installs it), for both targets. The settings travel with the launcher,
# so a build started by hand shares the cache with the scripts. The base folder makes the
# clone's absolute paths relative in what ccache hashes and no-hash-dir leaves the build
# folder out, so a clone at another path hits what an earlier clone compiled (the debug
# information then names the first clone's folder). The sloppiness lets ccache serve sources
# that include headers written moments before (the generated ones); nothing here reads
# __DATE__ or __TIME__. There are no precompiled headers: with sources compiled in batches
# they saved nothing (a clean host build: 1,415 s of compiler time with them, 1,246 without),
# and GCC's header, different at every compile, made a clone miss the cache for every
# source that used it whenever the header was compiled anew.
# A launcher given on the command line (empty included) wins.
find_program(OMBREL_CCACHE ccache)
find_program(OMBREL_ENV env)
if(OMBREL_CCACHE AND OMBREL_ENV AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  set(ombrel_launcher ${OMBREL_ENV} CCACHE_DIR=${OMBREL_CACHE_DIR}/ccache
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
      ${OMBREL_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ombrel_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ombrel_launcher})
endif()
