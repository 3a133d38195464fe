# Cross-building for Windows x86-64 with Debian's mingw-w64 (the posix thread variant, which
# has std::thread and std::mutex). The static libraries come from scripts/windows-deps.sh; when
# KELVANE_WINDOWS_PREFIX is not given, that script runs here and builds them on first use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT KELVANE_WINDOWS_PREFIX AND DEFINED ENV{KELVANE_WINDOWS_PREFIX})
  set(KELVANE_WINDOWS_PREFIX "$ENV{KELVANE_WINDOWS_PREFIX}")
endif()
if(NOT KELVANE_WINDOWS_PREFIX OR NOT EXISTS "${KELVANE_WINDOWS_PREFIX}")
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps.sh
                  OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps.sh failed")
  endif()
  string(REGEX REPLACE ".*\n" "" deps_out "${deps_out}")
  set(KELVANE_WINDOWS_PREFIX "${deps_out}" CACHE PATH "Static libraries for the Windows build" FORCE)
endif()
# try_compile projects read this file again; the environment carries the answer to them.
set(ENV{KELVANE_WINDOWS_PREFIX} "${KELVANE_WINDOWS_PREFIX}")

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KELVANE_WINDOWS_PREFIX}")
set(CMAKE_PREFIX_PATH "${KELVANE_WINDOWS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
