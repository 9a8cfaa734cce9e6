/*
 * Maps a fixed set of names to paths for one project directory. Most names are joined to either
 * the project's space directory or its worktree's space directory. Only "events" can be overridden
 * from the environment, and only "target-state" looks at the disk here to choose between places.
 */
#include "home/state_layout/state_path.h"

#include <system_error>

#include "home/paths/paths.h"
#include "os/env/env.h"

namespace jiv::state_path {

namespace fs = std::filesystem;

namespace {

// The error_code overload reports failure instead of throwing, so a path that cannot be examined
// counts as absent.
bool exists_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> resolve(std::string_view name, const fs::path& dir) {
  // The override comes first, so a set path returns before move_legacy_journal is called. An empty
  // variable counts as unset.
  if (name == "events")
    if (auto e = env::var("JIV_EVENTS_PATH"); e && !e->empty()) return fs::path(*e);
  fs::path space = paths::space_dir(dir);
  fs::path wt = paths::worktree_space_dir(dir);
  if (name == "events") return paths::move_legacy_journal(dir);
  if (name == "plans") return space / "plans";
  if (name == "inbox") return space / "inbox";
  if (name == "leads") return space / "leads";
  if (name == "status-sinks") return space / "status-sinks";
  if (name == "worktree-log") return space / "worktree-log.jsonl";
  if (name == "run-log") return wt / "run-log.jsonl";
  if (name == "codemap") return wt / "codemap.md";
  if (name == "scratchpad") return wt / "scratchpad";
  if (name == "target-state") {
    // The worktree's space wins over the checkout's .jiv directory. With neither file there, the
    // worktree path is still returned, so callers may get a path that does not exist.
    if (exists_follow(wt / "target-state.md")) return wt / "target-state.md";
    fs::path checkout = paths::worktree_repo_root(dir) / ".jiv" / "target-state.md";
    if (exists_follow(checkout)) return checkout;
    return wt / "target-state.md";
  }
  // No notes vault is configured in this build, so questions and escalations live in the space.
  if (name == "questions") return space / "questions";
  if (name == "escalations") return space / "escalations";
  return std::nullopt;
}

}  // namespace jiv::state_path
