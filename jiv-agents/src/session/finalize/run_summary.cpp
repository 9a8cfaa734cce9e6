/*
 * Writes the closing record of a run and answers whether one is already there. The task events of
 * the run are counted from the project journal, turned into an outcome and one envelope, and that
 * same envelope is appended to the project journal and then to the global one. The duplicate check
 * reads the project journal through the same import-then-query helper and matches on run and
 * termination reason. It is not called by the emitting function, so a caller that wants one
 * summary per reason has to ask first. The push to the parent is a separate, time-limited child
 * process.
 */
#include "session/finalize/run_summary.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "home/paths/paths.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "loopcheck/reads/bounded_run.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "session/finalize/front_end.h"

namespace jiv::finalize::run_summary {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A data object past this many bytes is replaced by a stub that says so.
constexpr std::size_t kDataCap = 500;

// Failed tasks are counted in done as well, so failed is never larger than done.
struct TaskCounts {
  int started = 0, done = 0, failed = 0;
};

// False when the path is absent or holds something other than a string. The contains check has to
// come first, because at() throws on a missing path.
bool string_equal(const nlohmann::json& j, const char* pointer, const std::string& want) {
  const nlohmann::json::json_pointer p(pointer);
  return j.contains(p) && j.at(p).is_string() && j.at(p).get_ref<const std::string&>() == want;
}

// The journal's rows of `types`, brought up to date first; none when it cannot be read.
std::optional<std::vector<event_store::EventRow>> rows_of(const fs::path& journal, std::vector<std::string> types) {
  if (!event_store::import_all(journal)) return std::nullopt;
  auto rows = event_store::query_events(journal, event_store::EventQuery::of_types(std::move(types)));
  if (!rows) return std::nullopt;
  return std::move(*rows);
}

// A journal that cannot be read gives the same zeros as a run without tasks; the summary is still
// written.
TaskCounts count_tasks(const fs::path& journal, const std::string& run_id) {
  TaskCounts n;
  auto rows = rows_of(journal, {"task_started", "task_done"});
  if (!rows) return n;
  for (const auto& row : *rows) {
    auto j = nlohmann::json::parse(row.line, nullptr, false);
    // Parsing runs without exceptions, so a broken row is skipped instead of ending the count, as
    // are rows of other runs.
    if (j.is_discarded() || !string_equal(j, "/run", run_id)) continue;
    if (string_equal(j, "/type", "task_done")) {
      ++n.done;
      // The match is exact: an outcome of "failed" in lower case counts as done but not as failed.
      if (string_equal(j, "/outcome", "FAILED")) ++n.failed;
    }
    if (string_equal(j, "/type", "task_started")) ++n.started;
  }
  return n;
}

}  // namespace

void append_envelope(const fs::path& journal, const Json& envelope) {
  if (auto r = claims::append_event_line(journal, envelope); !r)
    std::fprintf(stderr, "finalize: run_summary write to %s failed: %s\n", journal.c_str(), r.error().c_str());
}

void emit_run_summary(const fs::path& project_events, const fs::path& global_events, const std::string& run_id,
                      const std::optional<std::string>& node, bool ship, const std::string& reason,
                      const std::optional<std::string>& pr_url) {
  const TaskCounts n = count_tasks(project_events, run_id);
  // Not shipping outweighs the counters: ship=false gives FAILED even with no failed task, while
  // ship=true with one failed task gives DONE_WITH_CONCERNS.
  const char* outcome = !ship ? "FAILED" : n.failed > 0 ? "DONE_WITH_CONCERNS" : "SUCCESS";

  Json data = Json::object();
  data["tasks_started"] = n.started;
  data["tasks_done"] = n.done;
  data["tasks_failed"] = n.failed;
  data["termination_reason"] = reason;
  if (pr_url) data["pr_url"] = *pr_url;
  // The stub keeps the three counters: the journal refuses a run_summary
  // without them, and the summary would be lost instead of marked oversized.
  if (const std::size_t size = json_text::compact_dumps(data, false).size(); size > kDataCap)
    data = Json{{"intended_kind", "run_summary"},
                {"size", size},
                {"tasks_started", n.started},
                {"tasks_done", n.done},
                {"tasks_failed", n.failed}};

  // The envelope is built once, so both journals get the same timestamp. Keys keep their insertion
  // order in the written line.
  Json envelope = Json::object();
  envelope["ts"] = time_text::now_rfc3339_ms();
  envelope["v"] = 1;
  envelope["type"] = "run_summary";
  envelope["source"] = "target";
  envelope["run"] = run_id;
  envelope["outcome"] = outcome;
  envelope["data"] = std::move(data);
  if (node) envelope["node"] = *node;

  append_envelope(project_events, envelope);
  // Two spellings of one path, such as space//./events.jsonl and space/events.jsonl, count as
  // equal; otherwise that file would get the line twice.
  if (!paths::components_equal(project_events, global_events)) append_envelope(global_events, envelope);
}

bool run_summary_already_emitted(const fs::path& project_events, const std::string& run_id, const std::string& reason) {
  auto rows = rows_of(project_events, {"run_summary"});
  if (!rows) return false;
  for (const auto& row : *rows) {
    auto j = nlohmann::json::parse(row.line, nullptr, false);
    // A summary whose data was replaced by the stub has no termination_reason, so it does not
    // match here.
    if (!j.is_discarded() && string_equal(j, "/run", run_id) && string_equal(j, "/data/termination_reason", reason))
      return true;
  }
  return false;
}

void push_run_summary_to_parent(const std::string& run_id, const std::optional<std::string>& node,
                                const std::string& reason, std::chrono::milliseconds limit) {
  // The deadline is taken from the steady clock, so a change of the wall clock neither shortens
  // nor extends the limit.
  auto run = bounded_cmd::output_until(
      bounded_cmd::Command(loopcheck::loopcheck_jiv_bin(), push_parent_args(run_id, reason, node)),
      std::chrono::steady_clock::now() + limit);
  if (!run)
    std::fprintf(stderr, "finalize: run_summary parent push skipped (non-fatal): %s\n", run.error().message().c_str());
  else if (run->timed_out)
    std::fprintf(stderr, "finalize: run_summary parent push skipped (non-fatal): timed out after %lldms\n",
                 static_cast<long long>(limit.count()));
}

}  // namespace jiv::finalize::run_summary
