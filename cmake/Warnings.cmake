# Project-wide warnings; applied per target through kelvane_warnings.
add_library(kelvane_warnings INTERFACE)
target_compile_options(kelvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)

# clang checks the lock annotations (src/core/mutex.h) and fails the build on any finding; gcc
# reads them as nothing. The clang tree (the fuzz preset) builds the program for this alone:
# the target thread_safety.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(kelvane_warnings INTERFACE -Wthread-safety -Werror=thread-safety)
endif()
