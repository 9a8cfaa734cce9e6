/*
 * Answers whether a pull request's red CI is merely main's own red, whether a session has already
 * recorded its awaiting-merge end, and which dispatch hold covers a graph node. Main's state comes
 * from `gh` in two steps: one run list picks the latest deciding run per workflow, then a view of
 * each failed run gives its red job names. Those names are what the pure comparison with the pull
 * request's failures takes. The journal and graph questions stand apart from this and share no
 * state with it.
 */
#include "loopcheck/coverage/awaiting_merge.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "backlog/ready/dispatch_hold.h"
#include "graph/api/graph_get.h"
#include "graph/store/table_bridge.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/gh_read.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::awaiting_merge {

namespace {

using bounded_run::GhReadError;

void main_head_diagnostic(const GhReadError& e) {
  const std::string line = bounded_run::bounded_read_diagnostic("main-head", e) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// WEXITSTATUS means something only after a normal exit, so WIFEXITED has to be tested first; a
// process ended by a signal is not clean.
bool ran_clean(const bounded_run::BoundedOutput& o) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0; }

}  // namespace

// No value means unknown, while an empty list means the deciding runs gave no red job names. A
// failed read of one run therefore drops the names gathered so far, since a partial list would
// pass for main's full state.
std::optional<std::vector<std::string>> main_head_failing_checks(const std::string& gh, const std::filesystem::path& cwd) {
  auto list = bounded_run::bounded_read(gh,
                                        {"run", "list", "--branch", "main", "--status", "completed", "--limit", "40",
                                         "--json", "databaseId,conclusion,headSha,workflowName"},
                                        cwd, "main_run_list", read_bounds::stopgate_read_timeout());
  if (!list) {
    main_head_diagnostic(list.error());
    return std::nullopt;
  }
  // A read that came back can still hold a `gh` that exited with an error, so the exit status is
  // checked before the output is parsed.
  if (!ran_clean(*list)) {
    main_head_diagnostic(GhReadError::failed("main_run_list", gh_read::stderr_tail(list->err)));
    return std::nullopt;
  }
  // With exceptions turned off, malformed text gives a discarded value, which has to be tested
  // before any other use.
  const auto runs = nlohmann::json::parse(list->out, nullptr, false);
  if (runs.is_discarded()) {
    main_head_diagnostic(GhReadError::parse_failed("main_run_list_parse"));
    return std::nullopt;
  }
  if (!runs.is_array()) {
    main_head_diagnostic(GhReadError::parse_failed("main_run_list_shape"));
    return std::nullopt;
  }
  if (runs.empty()) return std::nullopt;

  // The walk trusts the list to run from newest to oldest: the first success or failure of a
  // workflow settles it and later entries are ignored. For CI entries 9 cancelled, 2 failure, 1
  // success, run 9 is passed over, run 2 decides and `failing` becomes [2].
  std::set<std::string> decided;
  std::vector<std::int64_t> failing;
  for (const auto& run : runs) {
    if (!run.is_object()) continue;
    auto wf = run.find("workflowName");
    if (wf == run.end() || !wf->is_string() || wf->get_ref<const std::string&>().empty()) continue;
    const std::string& name = wf->get_ref<const std::string&>();
    if (decided.contains(name)) continue;
    auto c = run.find("conclusion");
    if (c == run.end() || !c->is_string()) continue;
    const std::string& conclusion = c->get_ref<const std::string&>();
    if (conclusion != "success" && conclusion != "failure") continue;
    decided.insert(name);
    auto id = run.find("databaseId");
    if (conclusion == "failure" && id != run.end() && id->is_number_integer()) failing.push_back(id->get<std::int64_t>());
  }

  std::vector<std::string> names;
  for (std::int64_t id : failing) {
    // Each failed run costs one more `gh` call with its own time limit, so the total wait grows
    // with the number of red workflows.
    auto view = bounded_run::bounded_read(gh, {"run", "view", std::to_string(id), "--json", "jobs"}, cwd, "main_run_view",
                                          read_bounds::stopgate_read_timeout());
    if (!view) {
      bounded_run::log_bounded_read_error("main-head", view.error());
      return std::nullopt;
    }
    if (!ran_clean(*view)) {
      bounded_run::log_bounded_read_error("main-head",
                                          GhReadError::failed("main_run_view", gh_read::stderr_tail(view->err)));
      return std::nullopt;
    }
    const auto jobs = nlohmann::json::parse(view->out, nullptr, false);
    if (jobs.is_discarded()) {
      main_head_diagnostic(GhReadError::parse_failed("main_run_view_parse"));
      return std::nullopt;
    }
    if (!jobs.is_object() || !jobs.contains("jobs") || !jobs["jobs"].is_array()) continue;
    for (const auto& job : jobs["jobs"]) {
      // The json default keeps a missing or non-text conclusion from throwing; it just compares
      // unequal to "failure".
      if (!job.is_object() || job.value("conclusion", nlohmann::json()) != "failure") continue;
      auto n = job.find("name");
      if (n == job.end() || !n->is_string()) continue;
      // The search drops repeats and keeps first-seen order: lint, test from one run and test, e2e
      // from the next give lint, test, e2e.
      if (std::find(names.begin(), names.end(), n->get<std::string>()) == names.end()) names.push_back(n->get<std::string>());
    }
  }
  return names;
}

// Names must match exactly. The guard matters because `all_of` is true over an empty list, so a
// pull request without failures would otherwise count as red like main.
bool is_pre_existing_main_red(const std::vector<std::string>& pr_failing, const std::vector<std::string>& main_failing) {
  if (pr_failing.empty() || main_failing.empty()) return false;
  return std::all_of(pr_failing.begin(), pr_failing.end(), [&](const std::string& n) {
    return std::find(main_failing.begin(), main_failing.end(), n) != main_failing.end();
  });
}

bool already_emitted_awaiting_merge(const std::filesystem::path& journal, std::string_view session_id) {
  // Store-only appends never reach the raw file: the store's text is the one to read.
  const std::string text = event_store::journal_text(journal, {"termination"});
  bool found = false;
  coverage::journal_lines::for_each_line(text, [&](std::string_view line) {
    // This text test only saves parsing; the parsed fields below decide, as the words could also
    // stand in a message. The callback cannot end the walk, so once `found` is set the remaining
    // lines return at once.
    if (found || !coverage::journal_lines::may_hold(line, "DoneAwaitingMerge")) return;
    auto ev = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse is not an object either, so it is passed over and the search goes
    // on.
    if (!ev.is_object() || ev.value("type", nlohmann::json()) != "termination") return;
    auto d = ev.find("data");
    if (d == ev.end() || !d->is_object()) return;
    found = d->value("session_id", nlohmann::json()) == session_id && d->value("reason", nlohmann::json()) == "DoneAwaitingMerge";
  });
  return found;
}

std::optional<std::string> ruling_hold(const std::string& node) {
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"id", "slug", "parent", "contained_in", "plan_path", "cwd", "dispatch_hold"};
  auto rows = backlog::read_entries_where_defaulted(graph_get::default_graph_path(), q, backlog::RowReadMode::Normal);
  if (!rows) return std::nullopt;
  const auto* row = graph_get::find_entry(*rows, node);
  if (!row) return std::nullopt;
  // The verdict is given every row with a text id, not only the node's own. When an id repeats,
  // the last row wins.
  std::map<std::string, json_text::Json> index;
  for (const auto& r : *rows) {
    auto id = r.find("id");
    if (id != r.end() && id->is_string()) index.insert_or_assign(id->get<std::string>(), r);
  }
  auto verdict = backlog_ready::dispatch_hold_verdict(*row, index);
  // A verdict alone is not enough: its second part must be true for the hold to be in force.
  if (!verdict || !verdict->second) return std::nullopt;
  return verdict->first;
}

}  // namespace jiv::loopcheck::awaiting_merge
