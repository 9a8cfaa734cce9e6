/*
 * Routes one operation word to its handler and implements the cached status read and the rerun
 * itself. Both take the request's shared members through the same reader and answer with stdout,
 * stderr and an exit code. The merge side uses the status read in-process: it builds a request,
 * runs the handler and parses the printed text back, so it sees the same answer as a command-line
 * caller.
 */
#include "pr_status/door/run_door.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "github/facts/gh_probe.h"
#include "merge/authorized_merge/real_probes.h"
#include "pr_status/core/seams.h"
#include "pr_status/door/logs.h"
#include "pr_status/door/status_cache.h"
#include "pr_status/door/wait.h"
#include "pr_watch/gh_budget/gh_budget.h"

namespace jiv::pr_status::cache {

using json_text::Json;

namespace {

DoorOutput status_read(const Json& request) {
  const DoorRequest req = read_request(request);
  // The PR is passed as an optional, not through pr_number(), so a missing one is not turned into
  // PR 0.
  StatusAnswer a = cached_status(req.cwd, req.pr, req.refresh, std::nullopt);
  const auto budget = gh_budget::snapshot(gh_budget::ledger_path(), gh_budget::now_ms());
  DoorOutput out;
  out.stdout_text = a.value.dump() + "\n";
  // Notes are joined by newlines and closed with one, so the budget line starts on its own line
  // and comes last, even without notes.
  for (std::size_t i = 0; i < a.notes.size(); ++i) out.stderr_text += (i ? "\n" : "") + a.notes[i];
  if (!out.stderr_text.empty()) out.stderr_text += "\n";
  out.stderr_text += fmt::format("note: {} gh call(s) this invocation, fleet budget {} of {} points in the last 60s\n",
                                 a.gh_calls, budget.points_60s, budget.cap);
  out.code = a.code;
  return out;
}

DoorOutput status_rerun(const Json& request) {
  const DoorRequest req = read_request(request);
  // Shared reply for each case where no rerun can be tried: no slug, a failed head read or an
  // empty sha. It exits 0.
  const DoorOutput not_attempted{R"({"recovered":false,"failed":[]})" "\n", 0, ""};
  const std::filesystem::path cwd = req.cwd;
  auto slug = git_slug(cwd);
  if (!slug) return not_attempted;
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  std::string sha;
  // A sha in the request saves the head read and its `gh` call.
  if (req.sha) {
    sha = *req.sha;
  } else {
    auto head = read_head(probe, cwd, *slug, req.pr_number());
    if (!head) return not_attempted;
    if (auto it = head->find("head_sha"); it != head->end() && it->is_string()) sha = it->get<std::string>();
  }
  if (sha.empty()) return not_attempted;
  return {seams::rerun_recovery(probe, cwd, *slug, sha, std::nullopt).dump() + "\n", 0, ""};
}

}  // namespace

// Words are compared whole and in exact case; anything else exits 2 without touching git or `gh`.
DoorOutput run_door(std::string_view op, const Json& request) {
  if (op == "status-read") return status_read(request);
  if (op == "status-wait") return wait::run_wait(request);
  if (op == "status-rerun") return status_rerun(request);
  if (op == "status-logs") return logs::run_logs_door(request);
  if (op == "status-ci") return status_ci(request);
  return {"", 2, fmt::format("unknown status door op {}\n", op)};
}

authorized_merge::ChecksRead status_checks(const std::filesystem::path& cwd, std::uint64_t pr) {
  Json request = Json::object();
  request["cwd"] = cwd.string();
  request["pr"] = pr;
  // Only the reply's text is read: an exit code or a stderr says nothing the
  // fallback reading (verdict "unknown") does not.
  return authorized_merge::checks_read_from_reply(status_read(request).stdout_text);
}

}  // namespace jiv::pr_status::cache
