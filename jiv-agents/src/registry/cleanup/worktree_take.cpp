/*
 * Decides whether a registry row's git worktree may go, removes it through git, and separately
 * works out which repositories a list of rows belongs to. A take passes a fixed chain: linked
 * worktree, reapable verdict, merged branch, then the git command; the first step that refuses or
 * cannot answer ends it with the reason. registry_repo_roots reads and decodes the registry and
 * hands its rows to repo_roots_of.
 */
#include "registry/cleanup/worktree_take.h"

#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/cleanup/worktree_reapable.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"

namespace jiv::worktree_take {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRemoveSecs = 60;

WorktreeTake kept(const std::string& cwd, const std::string& why) {
  return {WorktreeTake::Kind::Kept, fmt::format("{} ({})", cwd, why)};
}

}  // namespace

std::string WorktreeTake::receipt() const {
  switch (kind) {
    case Kind::Removed:
      return "worktree removed: " + text;
    case Kind::Kept:
      return "worktree kept: " + text;
    case Kind::NotApplicable:
      break;
  }
  return {};
}

WorktreeTake rm_take_worktree(const state::RegistryEntry& row) {
  const std::string& cwd = row.cwd;
  // Both cases return the default result, NotApplicable, whose receipt is empty.
  if (cwd.empty() || !worktree_reapable::is_linked_worktree(cwd)) return {};
  auto verdict = worktree_reapable::reapable_opts(cwd, false);
  if (verdict.reason == "probe-failed") return kept(cwd, "the reapable probe could not answer");
  if (!verdict.reapable) return kept(cwd, "the gate said no: " + verdict.reason);
  auto merged = worktree_reapable::branch_merged(cwd);
  if (!merged) return kept(cwd, "the merged-branch probe could not answer");
  if (!*merged) return kept(cwd, "the gate said no: clean but the branch is not merged");
  bounded_cmd::Command cmd("git", {"worktree", "remove", "--force", cwd});
  cmd.cwd = cwd;
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), kRemoveSecs);
  std::string detail;
  // A run that gave no result, or ended by a signal without an exit code, is reported as a
  // timeout; other failures show git's exit code, or -1 if there is none, and its trimmed stderr.
  if (!ran || (ran->signal() && !ran->exit_code())) {
    detail = "the removal timed out";
  } else if (!ran->success()) {
    detail = fmt::format("exited {}: {}", ran->exit_code().value_or(-1), text::trim(ran->err));
  }
  if (!detail.empty()) return kept(cwd, "git worktree remove failed: " + detail);
  return {WorktreeTake::Kind::Removed, cwd};
}

std::vector<std::string> registry_repo_roots(const fs::path& agents_home) {
  fs::path registry = agents_home / "registry.json";
  auto doc = registry_store::read(registry);
  if (!doc) return {};
  auto reg = state::decode_registry_value(registry, std::move(*doc));
  if (!reg) return {};
  return repo_roots_of(reg->registry.agents);
}

std::vector<std::string> repo_roots_of(const std::vector<state::RegistryEntry>& rows) {
  std::set<std::string> roots;
  // Many rows share a directory: each is looked up once.
  std::set<std::string_view> seen;
  // seen holds views into the rows' own strings, so rows must outlive it unchanged.
  for (const auto& row : rows) {
    const std::string& dir = !row.project_root.empty() ? row.project_root : row.cwd;
    std::error_code ec;
    // The insert comes before the directory test, so a missing directory is also tested just once.
    if (dir.empty() || !seen.insert(dir).second || !fs::is_directory(dir, ec)) continue;
    if (auto root = paths::canonical_repo_root(dir)) roots.insert(text::utf8_lossy(root->string()));
  }
  return {roots.begin(), roots.end()};
}

}  // namespace jiv::worktree_take
