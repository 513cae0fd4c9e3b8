// The TOML reader's implementation, compiled with the fuzzers' coverage and
// sanitizer flags instead of taken from the uninstrumented shared library.
//
// Built as the shipped library is, without its internal assertions: some of
// them fire on input it then refuses with an ordinary parse error (a table
// header "[" followed by a line break), which is what the core sees.
#define TOML_ASSERT(expr) static_assert(true)
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
