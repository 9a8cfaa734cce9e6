/*
 * Judges whether a worktree may be reaped by handing the shared judge three lookups over the
 * home's real stores, then prints the answer as one line with a matching exit code. Words are
 * parsed first, so a bad argument ends the run before any store is touched. The graph and claim
 * lookups ask their stores on each call. The session lookup instead goes through one registry copy
 * kept per thread, so a long-lived thread goes on judging by the registry it first saw.
 */
#include "registry/worktree_verdict/worktree_verdict.h"

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_settings.h"
#include "gc/sweep/graph_rows.h"
#include "home/paths/paths.h"
#include "registry/row/row_verdict.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/worktree_verdict/internal/process_state.h"

namespace jiv::worktree_verdict {

namespace fs = std::filesystem;
using worktree_reapable::Verdict;

namespace internal {

std::optional<std::optional<state::Registry>>& thread_registry() {
  // Being thread-local, the cell needs no lock, and each new thread starts with it unset. Callers
  // fill it in place through the reference.
  thread_local std::optional<std::optional<state::Registry>> registry;
  return registry;
}

}  // namespace internal

namespace {

const state::Registry* loaded_registry() {
  auto& cell = internal::thread_registry();
  if (!cell) {
    // Marks the read as tried before trying it. A missing home, a failed read or a failed decode
    // then leaves the inner value empty, and later calls on this thread return null without
    // another attempt.
    cell.emplace();
    if (auto home = paths::AgentsHome::from_env_opt()) {
      const fs::path path = home->registry_json();
      if (auto doc = registry_store::read(path))
        if (auto decoded = state::decode_registry_value(path, std::move(*doc)))
          *cell = std::move(decoded->registry);
    }
  }
  return *cell ? &**cell : nullptr;
}

bool session_live(const std::string& session) {
  const state::Registry* reg = loaded_registry();
  // An unreadable registry gives the same answer as a session that is not live.
  if (reg == nullptr) return false;
  const std::string id(text::trim(session));
  // The id is matched as a prefix, so `h-live` finds `h-live-1`. The first matching row decides
  // alone, even when a later match would be live.
  for (const auto& row : reg->agents)
    if (row.harness_session_id && row.harness_session_id->starts_with(id))
      return row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Live;
  return false;
}

bool node_claim_live(const std::string& node) {
  const auto state = claims::status("node:" + node, std::nullopt).first;
  // A suspect claim counts as held, so doubt about the holder keeps the node claimed.
  return state == claims::ClaimState::Live || state == claims::ClaimState::Suspect;
}

std::optional<std::vector<json_text::Json>> graph_rows() {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  auto rows = gc_sweep::read_graph_rows(*home);
  // No value means the graph could not be read, which stays distinct from a graph without rows.
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

constexpr const char* kUsage = "usage: jiv-agents worktree-reapable <path> [--allow-unborn] [--done-node]\n";

}  // namespace

worktree_reapable::ReapableReaders production_readers() { return {graph_rows, node_claim_live, session_live}; }

Verdict reapable_opts(const fs::path& path, bool allow_unborn, bool done_node) {
  return worktree_reapable::reapable_opts_with(path, allow_unborn, done_node, production_readers());
}

std::string verdict_line(const Verdict& v, const fs::path& path) {
  std::string line = "reapable=" + std::string(v.reapable ? "yes" : "no") + " reason=" + v.reason +
                     " recoverable_deletions=" + std::to_string(v.recoverable_deletions) +
                     " discounted=" + std::to_string(v.discounted.size());
  const bool done = v.reason == "done-node";
  if (done)
    line += " evidence=" + v.evidence.value_or("") + " untracked=" + std::to_string(v.untracked) +
            " detached=" + (v.detached ? "yes" : "no");
  if (!v.detail.empty()) line += " detail=" + v.detail;
  // The setting is looked up only for a done-node verdict; the short circuit spares other verdicts
  // the read.
  if (done && agents_config::worktree_prune_done(path)) line += " prune_done=aggressive";
  return line + "\n";
}

int run_client(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  std::optional<fs::path> path;
  bool allow_unborn = false, done_node = false;
  for (const auto& w : words) {
    if (w == "--done-node") {
      done_node = true;
    } else if (w == "--allow-unborn") {
      allow_unborn = true;
    } else if (w.starts_with("-")) {
      err << "jiv-agents worktree-reapable: unknown flag " << w << '\n';
      return 2;
    } else if (path) {
      // Presence is tested, not content, so an empty second word is also one path too many.
      err << "jiv-agents worktree-reapable: one path only\n";
      return 2;
    } else {
      path = w;
    }
  }
  if (!path) {
    err << kUsage;
    return 2;
  }
  const Verdict v = reapable_opts(*path, allow_unborn, done_node);
  out << verdict_line(v, *path);
  out.flush();
  return v.reapable ? 0 : 1;
}

int run_client(const std::vector<std::string>& words) {
  return run_client(words, std_streams::out(), std_streams::err());
}

}  // namespace jiv::worktree_verdict
