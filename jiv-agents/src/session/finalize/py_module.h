#pragma once
// The command that runs a module of the Python front end: the interpreter and
// sources of a development tree of the product when one is at hand, else
// python3 from the search path. Only the running program's own tree and the
// configured front end's tree are looked at, never the working directory's:
// a repository that carries such a tree would otherwise run its own code here.

#include <filesystem>
#include <optional>
#include <string>

#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::finalize {

/// The interpreter `cli/.venv/bin/python3` of `dir` (invalid UTF-8 replaced) when
/// `dir` is a front-end tree: it holds that file and `cli/src/jiv/__init__.py`.
std::optional<std::string> jivane_venv(const std::filesystem::path& dir);

/// The tree whose `cli/.venv/bin` holds the configured `jiv-py` (links resolved;
/// a bare name found on the search path); none when it lies elsewhere.
std::optional<std::filesystem::path> configured_front_end_tree();

/// A command ready for "-m", a module and its arguments: the chosen interpreter,
/// run in `cwd`, with PYTHONPATH ending in the chosen tree's `cli/src`.
bounded_cmd::Command py_module(const std::filesystem::path& cwd);

}  // namespace jiv::finalize
