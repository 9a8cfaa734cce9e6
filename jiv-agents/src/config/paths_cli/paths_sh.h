#pragma once
// The generated paths script that shell hooks source: the byte-stable defaults
// rendering (its SHA-256 is the schema hash) and the bash quoting of its values.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::paths_cli {

/// The value as one bash word: '' when empty, double quotes when it holds "$"
/// (so references expand when sourced), bare when plain, else single quotes.
std::string bash_quote(std::string_view value);

/// The script with every value at its default; reads nothing, so it is the
/// same on every machine.
std::string emit_paths_sh_defaults();

/// The script with each value read from the configuration seen from `cwd`, or
/// the first failing value's one-line message.
Result<std::string, std::string> emit_paths_sh_live(const std::filesystem::path& cwd);

/// The live text's tail: `lines` so far, then `handoffs_line`, the CONFIG_FILE
/// line (the first usable configuration file), the functions, joined by LF.
std::string finish_live_stub(const std::filesystem::path& cwd, std::vector<std::string> lines,
                             const std::string& handoffs_line);

/// The shell-stub verb: the live text written to a new temporary file whose
/// path is printed; the exit status.
int run_shell_stub();

}  // namespace jiv::paths_cli
