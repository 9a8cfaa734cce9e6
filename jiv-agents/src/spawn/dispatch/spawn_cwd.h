#pragma once
// Where a new agent runs: by default a spawn from a linked worktree moves to the
// repository's main checkout; --here keeps the caller's directory, --cwd names one,
// and a spawn for a backlog node runs in the node's project.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/json_text/json_text.h"

namespace jiv::spawn_cwd {

namespace fs = std::filesystem;
using json_text::Json;

/// The directory a dispatch runs in; redirected when it is the main checkout chosen instead of the caller's.
struct DispatchCwd {
  fs::path path;
  bool redirected = false;
};

/// A node's project directory to run in.
struct UseDir {
  fs::path path;
};
/// Why a node spawn must not run from here.
struct RefuseDir {
  std::string reason;
};
/// What the node rule says: nothing, a directory, or a refusal.
using NodeCwd = std::variant<std::monostate, UseDir, RefuseDir>;

/// The node-seeding lookup: the parameters and the caller's directory to a node answer.
using NodeLookup = std::function<NodeCwd(const Json& params, const fs::path& caller)>;

/// The process's current directory, or "." when it cannot be read.
fs::path caller_dir();

/// `text` resolved on disk; else absolute as given, or joined to the current directory.
fs::path canonicalize_cwd(const std::string& text);

/// (fresh, here): each true only for the JSON value true.
std::pair<bool, bool> fresh_here_flags(const Json& params);

/// The node rule for the parameters, noting a redirect on stderr; nothing without a lookup.
NodeCwd node_cwd_or_refuse(const Json& params, const fs::path& caller, const NodeLookup& lookup = {});

/// Prints the redirect note when `chosen` differs from `caller` by components.
void note_fresh_redirect(const fs::path& caller, const fs::path& chosen);

/// The dispatch directory from `cwd`, `here` and the caller's repository.
DispatchCwd resolve_dispatch_cwd(const Json& params);

/// The directory of a spawn sent to the daemon: the node's project, else the main checkout
/// (noted), else nothing (the caller's directory stays); untouched with `here` or a `cwd` key.
NodeCwd daemon_request_cwd(const Json& params, const fs::path& caller, const NodeLookup& lookup = {});

}  // namespace jiv::spawn_cwd
