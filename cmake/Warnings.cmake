# Project-wide warnings; applied per target through kelvane_warnings.
add_library(kelvane_warnings INTERFACE)
target_compile_options(kelvane_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
