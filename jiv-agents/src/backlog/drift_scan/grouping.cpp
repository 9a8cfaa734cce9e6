/*
 * Sorts open nodes into repositories by asking git for the common directory behind each node's
 * working directory. The grouping loop filters the nodes, picks a directory for each and turns it
 * into a key, with answers kept in the caller's memo so that a repeated directory starts no second
 * git. A key equal to the directory text means git gave no usable answer, and such a node ends up
 * unresolved.
 */
#include "backlog/drift_scan/grouping.h"

#include "backlog/drift_scan/internal/row_text.h"
#include "backlog/merge_state/merge_evidence.h"
#include "backlog/ready/row_helpers.h"
#include "base/text/text.h"
#include "graph/model/settings.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::backlog::drift_scan {

namespace fs = std::filesystem;
using detail::is_dir;
using detail::str_of;

namespace {

// A repository whose git does not answer in this time is read as no repository.
constexpr std::uint64_t kGitSecs = 10;

}  // namespace

fs::path effective_reconcile_cwd(std::string_view cwd, const std::optional<std::string>& project) {
  if (cwd.empty()) return {};
  fs::path dir(cwd);
  if (is_dir(dir)) {
    std::error_code ec;
    for (fs::path at = fs::absolute(dir, ec);; at = at.parent_path()) {
      // symlink_status accepts a .git file, as a linked worktree has, as well as a directory. The
      // walk ends at the root, which is its own parent.
      if (fs::exists(fs::symlink_status(at / ".git", ec))) return dir;
      if (at == at.parent_path() || at.empty()) break;
    }
  }
  if (project && !project->empty())
    if (auto root = settings::project_root(*project); root && is_dir(*root)) return fs::path(*root);
  return dir;
}

std::string repo_group_key(const fs::path& dir, RepoKeyMemo& memo) {
  const std::string text = dir.string();
  if (auto it = memo.find(text); it != memo.end()) return it->second;
  std::string key = text;
  bounded_cmd::Command cmd("git", {"rev-parse", "--git-common-dir"});
  cmd.cwd = dir;
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), kGitSecs);
  if (run && !run->timed_out && run->success() && !run->out.empty()) {
    std::string answer(text::trim(text::utf8_lossy(run->out)));
    std::error_code ec;
    // git may answer relative to `dir`, such as ".git"; an absolute answer replaces `dir` in the
    // join.
    fs::path canon = fs::canonical(dir / answer, ec);
    if (!ec) key = canon.string();
  }
  // Failures are stored too, so a hanging git costs its 10 seconds once per directory text.
  memo.emplace(text, key);
  return key;
}

RepoGrouping group_refless_by_repo(const std::vector<Json>& nodes, const std::optional<std::set<std::string>>& only,
                                   RepoKeyMemo& memo, bool include_with_refs) {
  RepoGrouping out;
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Json& node = nodes[i];
    auto id = str_of(node, "id");
    if (!id) continue;
    if (only && !only->count(*id)) continue;
    if (!backlog_ready::node_is_open(node)) continue;
    if (!include_with_refs && !merge_evidence::node_pr_refs(node).empty()) continue;
    auto cwd = str_of(node, "cwd");
    if (!cwd || cwd->empty()) continue;
    fs::path dir = effective_reconcile_cwd(*cwd, str_of(node, "project"));
    if (is_dir(dir)) {
      std::string key = repo_group_key(dir, memo);
      if (key != dir.string()) {
        out.cwd_by_id[*id] = dir;
        // Positions index the full input, not the filtered nodes.
        groups[key].push_back(i);
        continue;
      }
    }
    out.unresolved.push_back(*id);
  }
  out.groups.assign(groups.begin(), groups.end());
  return out;
}

}  // namespace jiv::backlog::drift_scan
