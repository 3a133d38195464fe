# Third-party libraries, behind one target name per library so that the Linux build (Debian's
# packages) and the Windows cross-build (static libraries from scripts/windows-deps.sh) look
# the same to the rest of the tree: kelvane_httplib, kelvane_zip, LibArchive::LibArchive,
# CURL::libcurl, OpenSSL::SSL/Crypto, nlohmann_json.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 QUIET)
if(NOT nlohmann_json_FOUND)
  # The header-only library is the same for every target; the cross-build borrows Debian's,
  # copied on its own so that no other Linux header can be found next to it.
  file(COPY /usr/include/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party/include)
endif()

add_library(kelvane_httplib INTERFACE)
add_library(kelvane_zip INTERFACE)

if(WIN32)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR ${KELVANE_WINDOWS_PREFIX})
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(OpenSSL 3 REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(CURL CONFIG REQUIRED)
  find_package(libzip CONFIG REQUIRED)

  # The single-header httplib; every translation unit must see the same settings.
  target_include_directories(kelvane_httplib SYSTEM INTERFACE ${KELVANE_WINDOWS_PREFIX}/include)
  target_compile_definitions(kelvane_httplib INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
  target_link_libraries(kelvane_httplib INTERFACE ws2_32)

  target_compile_definitions(kelvane_zip INTERFACE ZIP_STATIC)
  target_link_libraries(kelvane_zip INTERFACE libzip::zip ZLIB::ZLIB)

  add_library(LibArchive::LibArchive STATIC IMPORTED)
  set_target_properties(LibArchive::LibArchive PROPERTIES
    IMPORTED_LOCATION ${KELVANE_WINDOWS_PREFIX}/lib/libarchive_static.a
    INTERFACE_INCLUDE_DIRECTORIES ${KELVANE_WINDOWS_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
    INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;bcrypt")

  # One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(LibArchive REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  target_link_libraries(kelvane_httplib INTERFACE PkgConfig::HTTPLIB)
  target_link_libraries(kelvane_zip INTERFACE PkgConfig::LIBZIP)
endif()
