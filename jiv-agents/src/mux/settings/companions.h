#pragma once
// Where the product's companion programs are: `jiv-agents` and the other programs
// paired with this one (a pinning variable, else beside this program, else in a
// development build tree, else the bare name), and `jiv-agents-worker`, which is
// looked for on PATH last and may be absent. One rule for every caller, so the
// front door, the bootstrap, the store client and the doctors agree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/env/program_path.h"

namespace jiv::mux_config {

/// A regular file now (links followed) with any of the three execute bits.
bool executable_file(const std::filesystem::path& p);

/// The one PATH search of the product, named here for the companions' callers.
using env::find_on_path;

/// For a program run from a build tree's `release` or `debug` directory (or
/// `deps` below one): `program` in that profile directory, else in the same
/// profile of the sibling program's own tree; none outside a build tree.
std::optional<std::filesystem::path> in_build_tree(const std::filesystem::path& exe_dir, const std::string& program);

/// A companion program: the variable's value when set, else the program of that
/// name beside this one when it exists, else the one a development build tree
/// holds (`in_build_tree`), else the bare name (found on PATH at start).
std::string paired_bin(const char* variable, const std::string& program);

/// `jiv-agents-worker`: JIV_AGENTS_WORKER when it names a regular file, else
/// beside the program JIV_AGENTS_FRONT names (a front without a directory ends
/// the search), else beside this program, else `find_on_path`; none when
/// there is none.
std::optional<std::filesystem::path> worker_binary();

}  // namespace jiv::mux_config
