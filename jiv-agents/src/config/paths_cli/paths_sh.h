#pragma once
// The generated paths script that shell hooks source: the byte-stable defaults
// rendering (its SHA-256 is the schema hash) and the bash quoting of its values.

#include <string>
#include <string_view>

namespace jiv::paths_cli {

/// The value as one bash word: '' when empty, double quotes when it holds "$"
/// (so references expand when sourced), bare when plain, else single quotes.
std::string bash_quote(std::string_view value);

/// The script with every value at its default; reads nothing, so it is the
/// same on every machine.
std::string emit_paths_sh_defaults();

}  // namespace jiv::paths_cli
