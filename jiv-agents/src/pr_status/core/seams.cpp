/*
 * Answers side questions about a pull request: whether a rerun turned a failed workflow green,
 * whether a hold is on it, and what the merge settings and the durable grant say. The functions
 * share no state and can be called in any order. Failed reads come back as ordinary values, such
 * as no recovery, an unreadable verdict or an "unknown" state, so a caller has to look at the
 * value itself.
 */
#include "pr_status/core/seams.h"

#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "evidence/scrape/scrape.h"
#include "merge/grants/grant_ops.h"
#include "merge/authorized_merge/pr_facts.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_status::seams {

using json_text::Json;
using gate_probes::HoldVerdict;

namespace {

// The pointer reaches into `doc`, so the caller must keep the document in a named variable for as
// long as it uses the array. Null covers a failed read, a wrong type and a missing key alike.
const Json* array_member(const std::optional<Json>& doc, const char* key) {
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  return it != doc->end() && it->is_array() ? &*it : nullptr;
}

// Only these three conclusions count as failures; a cancelled run, for one, does not.
bool failed_word(const Json& obj) {
  auto it = obj.is_object() ? obj.find("conclusion") : obj.end();
  if (!obj.is_object() || it == obj.end() || !it->is_string()) return false;
  const std::string& w = it->get_ref<const std::string&>();
  return w == "failure" || w == "timed_out" || w == "startup_failure";
}

// Gives 0 for a missing, non-integer or too large attempt. GitHub counts attempts from 1, so 0
// fails the range tests in rerun_recovery and the entry is skipped.
std::int64_t attempt_of(const Json& run) {
  auto it = run.is_object() ? run.find("run_attempt") : run.end();
  if (!run.is_object() || it == run.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

std::optional<Json> gh_get_json(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                const std::string& path) {
  return pr_status_facts::gh_json(probe, cwd, path);
}

Json no_recovery() { return Json::object({{"recovered", false}, {"failed", Json::array()}}); }

Json rerun_recovery(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd, const std::string& slug,
                    const std::string& sha, const std::optional<Json>& given) {
  if (slug.empty() || sha.empty()) return no_recovery();
  Json runs;
  // A given list replaces the listing call, and one that is not an array counts as empty. The
  // reads of attempts and jobs below are still made.
  if (given) {
    runs = given->is_array() ? *given : Json::array();
  } else {
    auto listing = gh_get_json(probe, cwd, fmt::format("repos/{}/actions/runs?head_sha={}&per_page=100", slug, sha));
    const Json* list = array_member(listing, "workflow_runs");
    runs = list ? *list : Json::array();
  }
  Json out = no_recovery();
  std::size_t visited = 0;
  for (const auto& run : runs) {
    // Counts every run, skipped ones too, so only the first 20 entries are looked at and the
    // number of gh calls stays bounded.
    if (++visited > 20) break;
    if (!run.is_object() || run.value("conclusion", Json()) != Json("success")) continue;
    const std::int64_t attempts = attempt_of(run);
    // A run on its first attempt has no earlier one to recover from.
    if (attempts < 2 || !run.contains("id")) continue;
    std::string id = run["id"].dump();
    // A run id given as a JSON string is used without its quotes.
    if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
    if (id.empty() || id == "null") continue;
    auto listed = gh_get_json(probe, cwd, fmt::format("repos/{}/actions/runs/{}/attempts?per_page=100", slug, id));
    const Json* earlier = array_member(listed, "workflow_runs");
    if (!earlier) continue;
    for (const auto& attempt : *earlier) {
      const std::int64_t a = attempt_of(attempt);
      // Keeps failed attempts before the current one: for a run at attempt 3 those are 1 and 2.
      if (!(a > 0 && a < attempts) || !failed_word(attempt)) continue;
      // Set before the jobs are read, so a failed jobs read still reports the recovery, only
      // without names from that attempt.
      out["recovered"] = true;
      auto jobs = gh_get_json(probe, cwd,
                              fmt::format("repos/{}/actions/runs/{}/attempts/{}/jobs?per_page=100", slug, id, a));
      if (const Json* list = array_member(jobs, "jobs"))
        for (const auto& job : *list) {
          auto name = job.is_object() ? job.find("name") : job.end();
          if (!job.is_object() || name == job.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
            continue;
          // Names are not made unique: a job that failed in two attempts is listed twice.
          if (failed_word(job)) out["failed"].push_back(*name);
        }
    }
  }
  return out;
}

HoldVerdict hold_verdict(const std::filesystem::path& cwd, std::uint64_t pr, const std::optional<Json>& pull) {
  // When the given pull yields usable facts the verdict comes from them and no command is started;
  // otherwise the hold check runs as a child process with a time limit.
  if (pull)
    if (auto facts = authorized_merge::facts_from_pulls(*pull, pr)) return gate_probes::hold_verdict_of(gate_probes::dispatch_hold(cwd, *facts));
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"do", "pr", "hold-check", std::to_string(pr)});
  cmd.cwd = cwd;
  auto run = bounded_cmd::output_with_timeout(std::move(cmd), kHoldCheckSecs);
  if (!run) return {HoldVerdict::Kind::unreadable, "the hold check could not be started"};
  if (run->timed_out) return {HoldVerdict::Kind::unreadable, "the hold check did not finish in time"};
  // The code is empty when the process was killed. An empty optional equals neither 0 nor 3, so
  // that case reaches the last return.
  auto code = run->exit_code();
  if (code == 0) return {HoldVerdict::Kind::clear, ""};
  // Exit code 3 means held, and the trimmed output of the command becomes the reason.
  if (code == 3) return {HoldVerdict::Kind::held, std::string(text::trim(text::utf8_lossy(run->out), text::Blanks::Unicode))};
  return {HoldVerdict::Kind::unreadable, code ? fmt::format("the hold check exited {}", *code) : "the hold check was killed"};
}

Json merge_authority(const std::filesystem::path& cwd) {
  Json out = Json::object();
  out["config_auto_merge_enabled"] = agents_config::auto_merge_enabled(cwd);
  out["grant"] = agents_config::auto_merge_grant_dispatches(cwd);
  return out;
}

Json merge_execution(const std::filesystem::path& cwd, std::uint64_t pr) {
  Json request = Json::object();
  request["op"] = "grant-verdict";
  // JSON text has to be valid UTF-8, while a path may hold arbitrary bytes.
  request["cwd"] = text::utf8_lossy(cwd.string());
  request["pr"] = pr;
  auto doc = json_text::parse(merge_grant::run_op("grant-verdict", request));
  if (doc) return std::move(*doc);
  // The null fields are written out so that the fallback still has the keys node_id and
  // claim_state.
  Json fallback = Json::object();
  fallback["state"] = "unknown";
  fallback["reason"] = "durable-grant resolve failed: unparseable receipt";
  fallback["node_id"] = nullptr;
  fallback["claim_state"] = nullptr;
  return fallback;
}

}  // namespace jiv::pr_status::seams
