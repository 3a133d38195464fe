# Project-wide warnings; applied per target through kelvane_warnings.
add_library(kelvane_warnings INTERFACE)
target_compile_options(kelvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# clang checks the lock annotations (src/core/mutex.h) and fails the build on any finding; gcc
# reads them as nothing. The clang tree (the fuzz preset) builds the program for this alone:
# the target thread_safety.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(kelvane_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()

# kelvane_unchecked_locks(<source>...): sources of the current folder that still take annotated
# locks through std::lock_guard, which the analysis cannot follow; they are left out of it
# until they take MutexLock or StateLock.
function(kelvane_unchecked_locks)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-thread-safety)
  endif()
endfunction()
