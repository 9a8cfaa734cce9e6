// The post-merge catch-up: the newest merge nobody synced is synced once, and
// a sync that really ran brings every older merge of the window with it.

#include "pr_watch/sync/sync_canonical.h"

#include <memory>

#include "home/paths/paths.h"

namespace jiv::sync_canonical {

CatchupOut CatchupOut::bare(std::string outcome) {
  CatchupOut o;
  o.outcome = std::move(outcome);
  return o;
}

CatchupOut run_catchup(const Deps& deps, const std::filesystem::path& cwd) {
  if (!read_config(cwd).auto_run) return CatchupOut::bare("disabled");
  const std::filesystem::path root = paths::canonical_repo_root(cwd).value_or(cwd);
  const Staleness st = compute_staleness(deps, cwd, false);
  if (st.state == "unknown") {
    CatchupOut o = CatchupOut::bare("unknown");
    o.detail = st.detail;
    o.stderr_lines.push_back("post-merge sync catch-up: " + st.detail + "; skipping");
    return o;
  }
  const bool stale = st.state == "stale";
  if (st.markerless.empty()) {
    CatchupOut o = CatchupOut::bare("fresh");
    o.detail = st.detail;
    o.stale = stale;
    return o;
  }
  const Markerless target = st.markerless.front();
  // Whether the sync got as far as running its command: a marker alone does
  // not say so (a merge with nothing buildable is marked without a run).
  auto ran = std::make_shared<bool>(false);
  ShellRunner recording = [ran, shell = deps.shell](const std::string& command, const std::filesystem::path& dir) {
    *ran = true;
    return shell(command, dir);
  };
  SyncOutcome sync = run_sync_with_shell(deps, cwd, target.number, recording);
  CatchupOut o;
  o.pr_number = target.number;
  o.stale = stale;
  o.stderr_lines = sync.stdout_lines;
  o.stderr_lines.insert(o.stderr_lines.end(), sync.stderr_lines.begin(), sync.stderr_lines.end());
  const std::string n = std::to_string(target.number);
  if (sync.exit != 0) {
    o.outcome = "failed";
    o.stderr_lines.push_back("post-merge sync catch-up: sync of PR #" + n + " failed (exit " +
                             std::to_string(sync.exit) + "); markers withheld, will retry");
    o.detail = "exit " + std::to_string(sync.exit);
    o.exit = sync.exit;
    return o;
  }
  if (!marker_present(root, target.sha)) {
    o.outcome = "skipped";
    o.detail = "sync declined (claim held or out of scope)";
    return o;
  }
  if (!*ran) {
    o.outcome = "marked";
    o.detail = "no buildable change; older merges still pending";
    return o;
  }
  std::uint64_t swept = 0;
  for (std::size_t i = 1; i < st.markerless.size(); ++i) {
    if (marker_present(root, st.markerless[i].sha)) continue;  // another process stamped it meanwhile
    stamp_synced_marker(root, st.markerless[i].sha, o.stderr_lines);
    ++swept;
  }
  o.stderr_lines.push_back("post-merge sync catch-up: synced PR #" + n +
                           (swept > 0 ? ", stamped " + std::to_string(swept) + " older merge(s)" : ""));
  o.outcome = "synced";
  o.swept = swept;
  o.stale = false;
  return o;
}

}  // namespace jiv::sync_canonical
