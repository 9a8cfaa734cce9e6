// The one translation unit that compiles toml++'s parser, so the programs carry
// it statically instead of loading the shared library at every start.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
