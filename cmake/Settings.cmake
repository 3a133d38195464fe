# Addresses and trust anchors of outside services, fixed at build time. Whoever builds a release
# sets them with -D; tests configure their own (a loopback service with a test key and pin).
set(KELVANE_SERVICE_APIS "" CACHE STRING
  "Base URLs of the maker's service, a semicolon list (https://host:2053, no path); empty: no service")
set(KELVANE_SERVICE_PUBLIC_KEY "" CACHE STRING
  "Ed25519 public key of the maker's service that signs the catalog and releases (64 hex)")
set(KELVANE_SERVICE_PIN "" CACHE STRING
  "SHA-256 of the service certificate's SubjectPublicKeyInfo (64 lower-case hex)")
set(KELVANE_ARTWORK_DOMAIN "mzstatic.com" CACHE STRING "Apple's artwork content-delivery domain")
set(KELVANE_LOOKUP_API "https://itunes.apple.com" CACHE STRING
  "Apple's public lookup service (KELVANE_LOOKUP_API replaces it at run time)")
set(KELVANE_APPLE_INSTALLER_URL "https://www.apple.com/itunes/download/win64" CACHE STRING
  "Apple's download of the 64-bit iTunes installer")
set(KELVANE_APPLE_DOMAIN "apple.com" CACHE STRING
  "The domain (or a subdomain of it) where Apple's installer download must end up")
set(KELVANE_UPDATE_URL "" CACHE STRING
  "Download address of new releases (path ending in /download/Kelvane.exe); empty: no updates")
set(KELVANE_SITE_URL "" CACHE STRING "The program's web site; empty: no site link")
set(KELVANE_IPATOOL_PIN "" CACHE STRING
  "The ipatool release tag the program installs (such as v2.5.1); empty: the newest not avoided")
set(KELVANE_IPATOOL_AVOID "" CACHE STRING
  "ipatool versions never installed automatically, comma-separated (such as 2.6.0); a signed catalog may replace it")
if(NOT "${KELVANE_IPATOOL_PIN}" STREQUAL "" AND NOT "${KELVANE_IPATOOL_PIN}" MATCHES "^v?[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "KELVANE_IPATOOL_PIN must be a release tag such as v2.5.1")
endif()
if(NOT "${KELVANE_IPATOOL_AVOID}" MATCHES "^[0-9., ]*$")
  message(FATAL_ERROR "KELVANE_IPATOOL_AVOID must be versions such as 2.6.0, comma-separated")
endif()

foreach(key IN ITEMS KELVANE_SERVICE_PUBLIC_KEY KELVANE_SERVICE_PIN)
  if(NOT "${${key}}" STREQUAL "" AND NOT "${${key}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${key} must be 64 lower-case hexadecimal characters")
  endif()
  string(LENGTH "${${key}}" key_length)
  if(NOT key_length EQUAL 0 AND NOT key_length EQUAL 64)
    message(FATAL_ERROR "${key} must be 64 lower-case hexadecimal characters")
  endif()
endforeach()

# The service list becomes one C string literal per base.
set(KELVANE_SERVICE_APIS_INIT "")
foreach(base IN LISTS KELVANE_SERVICE_APIS)
  string(APPEND KELVANE_SERVICE_APIS_INIT "\"${base}\", ")
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)

# The program's version, for the code and for the Windows resource compiler.
string(REPLACE "." "," KELVANE_VERSION_COMMAS "${PROJECT_VERSION}.0")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelvane_version.h.in
  ${CMAKE_BINARY_DIR}/generated/kelvane_version.h @ONLY)
