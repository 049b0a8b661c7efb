# Third-party libraries, as interface targets under the ombrel:: namespace so that the
# rest of the build names them the same way on both targets.

if(WIN32)
  # Debian's header-only libraries sit in /usr/include, which the cross compiler must not
  # search whole (it would pick up glibc's headers). A folder of links exposes only them.
  set(OMBREL_SYSINC ${CMAKE_BINARY_DIR}/sysinc)
  file(MAKE_DIRECTORY ${OMBREL_SYSINC})
  foreach(lib boost nlohmann)
    if(NOT EXISTS ${OMBREL_SYSINC}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${OMBREL_SYSINC}/${lib} SYMBOLIC)
    endif()
  endforeach()
  add_library(ombrel_sysinc INTERFACE)
  target_include_directories(ombrel_sysinc SYSTEM INTERFACE ${OMBREL_SYSINC})

  add_library(ombrel::boost INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::boost INTERFACE ombrel_sysinc ws2_32 mswsock)
  target_compile_definitions(ombrel::boost INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                             BOOST_ASIO_NO_DEPRECATED)
  add_library(ombrel::json INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::json INTERFACE ombrel_sysinc)

  find_library(OMBREL_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
  find_library(OMBREL_GPGERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
  find_path(OMBREL_GCRYPT_INC gcrypt.h REQUIRED)
  add_library(ombrel::gcrypt INTERFACE IMPORTED GLOBAL)
  target_include_directories(ombrel::gcrypt SYSTEM INTERFACE ${OMBREL_GCRYPT_INC})
  target_link_libraries(ombrel::gcrypt INTERFACE ${OMBREL_GCRYPT_LIB} ${OMBREL_GPGERROR_LIB} ws2_32)

  find_library(OMBREL_ZLIB_LIB NAMES libz.a z REQUIRED)
  add_library(ombrel::zlib INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::zlib INTERFACE ${OMBREL_ZLIB_LIB})

  # libcurl with Schannel, built static by scripts/bootstrap (Debian has no mingw curl) and
  # cached outside the clone (cmake/cache.cmake).
  set(OMBREL_CURL_MINGW_DIR ${OMBREL_CACHE_DIR}/curl-mingw/current
      CACHE PATH "Static libcurl for Windows (include/ and lib/), made by scripts/bootstrap")
  if(NOT EXISTS ${OMBREL_CURL_MINGW_DIR}/lib/libcurl.a)
    message(FATAL_ERROR "No libcurl for Windows in ${OMBREL_CURL_MINGW_DIR}: run scripts/bootstrap")
  endif()
  add_library(ombrel::curl INTERFACE IMPORTED GLOBAL)
  target_include_directories(ombrel::curl SYSTEM INTERFACE ${OMBREL_CURL_MINGW_DIR}/include)
  target_compile_definitions(ombrel::curl INTERFACE CURL_STATICLIB)
  target_link_libraries(ombrel::curl INTERFACE ${OMBREL_CURL_MINGW_DIR}/lib/libcurl.a
                        bcrypt advapi32 crypt32 ws2_32)

  # GoogleTest for Windows is compiled from Debian's shipped sources.
  if(OMBREL_TESTS)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    add_library(ombrel::gtest INTERFACE IMPORTED GLOBAL)
    target_link_libraries(ombrel::gtest INTERFACE gtest gmock)
  endif()
else()
  find_package(Boost 1.81 REQUIRED)
  find_package(Threads REQUIRED)
  add_library(ombrel::boost INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::boost INTERFACE Boost::headers Threads::Threads)
  target_compile_definitions(ombrel::boost INTERFACE BOOST_ASIO_NO_DEPRECATED)

  find_package(nlohmann_json 3.11 REQUIRED)
  add_library(ombrel::json INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::json INTERFACE nlohmann_json::nlohmann_json)

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(ombrel::gcrypt INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::gcrypt INTERFACE PkgConfig::GCRYPT)

  find_package(ZLIB REQUIRED)
  add_library(ombrel::zlib INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::zlib INTERFACE ZLIB::ZLIB)

  find_package(CURL 7.85 REQUIRED)
  add_library(ombrel::curl INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ombrel::curl INTERFACE CURL::libcurl)

  if(OMBREL_TESTS)
    find_package(GTest REQUIRED)
    add_library(ombrel::gtest INTERFACE IMPORTED GLOBAL)
    target_link_libraries(ombrel::gtest INTERFACE GTest::gtest GTest::gmock)
    # The TLS test server (host only: there is no mingw OpenSSL).
    find_package(OpenSSL REQUIRED)
  endif()
  if(OMBREL_BENCH)
    find_package(benchmark REQUIRED)
  endif()
endif()
