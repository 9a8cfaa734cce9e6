/*
 * Reshapes loosely typed JSON about checks, reviews, job steps and log lines into fixed rows, and
 * reduces a set of check rows to one verdict. Field reads go through small helpers that answer
 * nothing for a missing key or a wrong type, so odd input ends as empty text, JSON null or an
 * empty list. Log lines pass through content before the runner-step patterns see them, because
 * those patterns are anchored at the line start. verdict_for collapses its rows first, then counts
 * them, then picks a word by fixed precedence. Only the compiled patterns outlive a call.
 */
#include "pr_status/rows/rows.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"
#include "board/prs/classify_check.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::pr_status::rows {

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text pass through
// untouched.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The result points into obj and is valid only while obj lives unchanged. A key that holds JSON
// null gives a non-null pointer, so callers still have to test the type.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Treats empty text like a missing key, which lets a value_or chain move on to its second key: a
// conclusion of "" with a state of "PENDING" reads as "PENDING".
std::optional<std::string> nonempty_text(const Json& obj, const char* key) {
  auto t = text_member(obj, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

Json copy_or_null(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? *v : Json(nullptr);
}

// Returns a view into the caller's storage, so that text must outlive the result.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return s;
}

}  // namespace

// Each pattern is fixed text, compiled at most once under the language's
// one-time guard of a function-local static, then shared read-only.
namespace failing_step {
const regex::Regex& re() {
  // The lazy group followed by \s*$ leaves trailing blanks out of the name. The compile result is
  // dereferenced without a test, here and in the patterns below, so an edited pattern must still
  // compile.
  static const regex::Regex r = *regex::Regex::compile(R"(step failed, stopping \(?fail-fast\)?:\s*(.+?)\s*$)");
  return r;
}
}  // namespace failing_step
namespace actions_run_re {
const regex::Regex& re() {
  static const regex::Regex r = *regex::Regex::compile(R"(/actions/runs/(\d+))");
  return r;
}
}  // namespace actions_run_re
namespace runner_steps {
const regex::Regex& planned() {
  static const regex::Regex r = *regex::Regex::compile(R"(^smoke: planned:\s*(.+?)\s*$)");
  return r;
}
const regex::Regex& done() {
  // The duration is required: "smoke: pass 3.5s build" yields "build", while "smoke: pass fast
  // unit" does not match. A failed step matches too, since it did run.
  static const regex::Regex r = *regex::Regex::compile(R"(^smoke: (?:pass|fail)\s+\d+(?:\.\d+)?s\s+(.+?)\s*$)");
  return r;
}
}  // namespace runner_steps
namespace ts_re {
const regex::Regex& re() {
  static const regex::Regex r = *regex::Regex::compile(R"(^\d{4}-\d{2}-\d{2}T[\d:.]+Z?\s*)");
  return r;
}
}  // namespace ts_re
namespace job_ref {
const regex::Regex& re() {
  // Each [^/]+ stays within one path segment, so host, owner and repository cannot run into each
  // other. The end is open, so a query such as "?pr=3" after the job id is accepted.
  static const regex::Regex r = *regex::Regex::compile(R"(^https?://[^/]+/([^/]+)/([^/]+)/actions/runs/\d+/job/(\d+))");
  return r;
}
}  // namespace job_ref

std::optional<std::string> capture(const regex::Regex& re, std::string_view text, std::size_t group) {
  auto m = re.find(text);
  // Two layers can be empty: the outer one when the engine gave up, the inner one when nothing
  // matched. Both must be tested before the match is read.
  if (!m || !*m) return std::nullopt;
  auto g = (*m)->group(group);
  if (!g) return std::nullopt;
  return std::string(*g);
}

std::string content(std::string_view line) {
  std::string s(trim_end(line));
  auto m = ts_re::re().find(s);
  // The pattern also takes the blanks behind the stamp. It is anchored, so a second stamp, or one
  // further into the line, stays.
  if (m && *m) s.erase((*m)->start(), (*m)->end() - (*m)->start());
  return std::string(trim(s));
}

// Keys are decimal text because check_run_row looks them up with the digits captured from a link.
// When an id occurs twice, the later run's name wins.
WorkflowNames workflow_names(const Json& runs) {
  WorkflowNames out;
  if (!runs.is_array()) return out;
  for (const auto& run : runs) {
    const Json* id = member(run, "id");
    auto name = text_member(run, "name");
    if (!id || !id->is_number_integer() || !name) continue;
    // An unsigned id above INT64_MAX would turn negative in the signed read below and be stored
    // under a wrong key, so it is skipped.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) continue;
    out[std::to_string(id->get<std::int64_t>())] = *name;
  }
  return out;
}

Json check_run_row(const Json& run, const WorkflowNames& names) {
  const std::string details = text_member(run, "details_url").value_or("");
  std::string workflow;
  // The workflow stays empty when the link holds no run id or when the id is not in names.
  if (auto id = capture(actions_run_re::re(), details))
    if (auto it = names.find(*id); it != names.end()) workflow = it->second;
  Json row = Json::object();
  row["name"] = copy_or_null(run, "name");
  row["status"] = copy_or_null(run, "status");
  row["conclusion"] = copy_or_null(run, "conclusion");
  row["startedAt"] = copy_or_null(run, "started_at");
  row["detailsUrl"] = details;
  row["workflow"] = workflow;
  // The key is added only when the run has it, so other rows do not gain a null timeout.
  if (const Json* t = member(run, "timeout")) row["timeout"] = *t;
  return row;
}

Json rollup_row(const Json& entry) {
  // The state keeps its original case for the row; only the upper-case copy takes part in the
  // comparisons below.
  const std::string state = nonempty_text(entry, "conclusion").value_or(text_member(entry, "state").value_or(""));
  const std::string word = upper(state);
  std::string bucket;
  // These outcomes are decided before classify_check is asked, because its words are coarser:
  // verdict_for counts a cancelled check as "fail", while its bucket here is "cancel".
  if (word == "SKIPPED" || word == "NEUTRAL")
    bucket = "skipping";
  else if (word == "CANCELLED")
    bucket = "cancel";
  else
    bucket = std::string(org_board::prs::classify_check(entry));
  Json row = Json::object();
  row["name"] = nonempty_text(entry, "name").value_or(text_member(entry, "context").value_or(""));
  row["state"] = state;
  row["bucket"] = bucket;
  row["startedAt"] = nonempty_text(entry, "startedAt").value_or(text_member(entry, "createdAt").value_or(""));
  row["workflow"] = "";
  return row;
}

Json status_ci_rows(const Json& entries) {
  Json out = Json::array();
  if (!entries.is_array()) return out;
  for (const auto& e : entries) out.push_back(rollup_row(e));
  return out;
}

Json without_coverage_statuses(const Json& entries) {
  Json out = Json::array();
  if (!entries.is_array()) return out;
  // Compares whole texts, so "jiv/review-coverage-extra" is kept.
  auto coverage = [](const std::optional<std::string>& t) {
    return t && (*t == "jiv/review-coverage" || *t == "jiv/review-coverage-unavailable");
  };
  for (const auto& e : entries)
    if (!coverage(text_member(e, "context")) && !coverage(text_member(e, "name"))) out.push_back(e);
  return out;
}

std::vector<std::string> unreached_job_steps(const Json& steps) {
  std::vector<std::string> out;
  if (!steps.is_array()) return out;
  auto conclusion = [](const Json& s) { return lower(text_member(s, "conclusion").value_or("")); };
  // Only steps behind the first failure count. A step skipped earlier, or in a job with no failed
  // step, is not reported.
  auto failed = std::find_if(steps.begin(), steps.end(), [&](const Json& s) { return conclusion(s) == "failure"; });
  if (failed == steps.end()) return out;
  for (auto it = std::next(failed); it != steps.end(); ++it) {
    auto name = nonempty_text(*it, "name");
    // The runner's own bookkeeping steps are skipped after any failure; they are no work left undone.
    if (!name || name->rfind("Post ", 0) == 0 || *name == "Complete job") continue;
    if (conclusion(*it) == "skipped") out.push_back(*name);
  }
  return out;
}

// Absence and an empty list mean different things: no planned line at all gives nullopt, while a
// plan that ran completely gives an empty list.
std::optional<std::vector<std::string>> unreached_runner_steps(const std::vector<std::string>& lines) {
  std::vector<std::string> planned, done;
  for (const auto& raw : lines) {
    const std::string line = content(raw);
    if (auto p = capture(runner_steps::planned(), line)) planned.push_back(*p);
    if (auto d = capture(runner_steps::done(), line)) done.push_back(*d);
  }
  if (planned.empty()) return std::nullopt;
  std::vector<std::string> out;
  // Matches by name, not by count: a name planned twice and never done is listed twice, and one
  // done line clears both.
  for (const auto& p : planned)
    if (std::find(done.begin(), done.end(), p) == done.end()) out.push_back(p);
  return out;
}

Json order_reviews(const Json& reviews) {
  if (!reviews.is_array()) return reviews;
  std::vector<Json> items(reviews.begin(), reviews.end());
  auto author = [](const Json& r) { return text_member(r, "author").value_or(""); };
  // A missing or non-text author compares as "", which puts it first. Bytes are compared, so "Zed"
  // sorts before "bo".
  std::stable_sort(items.begin(), items.end(), [&](const Json& a, const Json& b) { return author(a) < author(b); });
  Json out = Json::array();
  for (auto& r : items) out.push_back(std::move(r));
  return out;
}

std::vector<std::string> changed_file_names(const Json& files) {
  std::vector<std::string> out;
  if (!files.is_array()) return out;
  for (const auto& f : files)
    if (auto name = text_member(f, "filename")) out.push_back(*name);
  return out;
}

void order_run_rows(std::vector<RunRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const RunRow& a, const RunRow& b) {
    const bool ta = a[5] == "timed_out", tb = b[5] == "timed_out";
    // When just one row timed out, that row goes first whatever the names are; names decide only
    // between rows of the same kind.
    if (ta != tb) return ta;
    return a[0] < b[0];
  });
}

// Null pointers are skipped, and the returned pointer is one of the caller's own, not a copy.
const Json* first_settled_entry(const std::vector<const Json*>& entries) {
  for (const Json* e : entries) {
    if (!e) continue;
    const std::string status = upper(text_member(*e, "status").value_or(""));
    if (status.empty() || status == "COMPLETED") return e;
  }
  return nullptr;
}

std::string flat_slug(std::string_view slug) {
  std::string out;
  for (char c : slug) out += c == '/' ? std::string("--") : std::string(1, c);
  return out;
}

std::string check_name(const Json& row) {
  if (auto n = nonempty_text(row, "name")) return *n;
  if (auto c = nonempty_text(row, "context")) return *c;
  return "(unnamed check)";
}

std::optional<JobRef> job_ref_of(const Json& row) {
  const std::string url = nonempty_text(row, "detailsUrl").value_or(text_member(row, "targetUrl").value_or(""));
  auto m = job_ref::re().find(url);
  if (!m || !*m) return std::nullopt;
  // The three groups are mandatory parts of the pattern, so they can be dereferenced once there is
  // a match.
  return JobRef{std::string(*(*m)->group(1)), std::string(*(*m)->group(2)), std::string(*(*m)->group(3))};
}

bool has_settled_marker(const Json& row) {
  const std::string status = upper(text_member(row, "status").value_or(""));
  // A missing status passes as completed, since commit statuses carry only a state. A check still
  // in progress is unsettled even if it already shows "SUCCESS".
  if (!status.empty() && status != "COMPLETED") return false;
  const std::string outcome = upper(nonempty_text(row, "conclusion").value_or(text_member(row, "state").value_or("")));
  for (std::string_view settled :
       {"SUCCESS", "NEUTRAL", "SKIPPED", "FAILURE", "ERROR", "TIMED_OUT", "ACTION_REQUIRED", "STARTUP_FAILURE"})
    if (outcome == settled) return true;
  return false;
}

Verdict verdict_for(const Json& rows) {
  Json collapsed = check_supersession::latest_per_name(rows);
  // Anything but an array is replaced by an empty one, so the size and the loop below see only
  // rows.
  if (!collapsed.is_array()) collapsed = Json::array();
  Json counts = Json::object();
  counts["total"] = collapsed.size();
  // Zeroing puts each counter into the output even when nothing is counted. bump also relies on
  // it: reading an absent counter as an integer would throw.
  for (const char* k : {"check_runs", "statuses", "fail_check_runs", "fail_statuses", "pass", "fail", "pending",
                        "unsettled", "unsettled_fail"})
    counts[k] = 0;
  auto bump = [&](const char* k) { counts[k] = counts[k].get<std::int64_t>() + 1; };
  for (const auto& row : collapsed) {
    const std::string word(org_board::prs::classify_check(row));
    // The classifier's word is itself the counter's key, so it has to be one of the names zeroed
    // above.
    bump(word.c_str());
    const bool fail = word == "fail";
    if (!has_settled_marker(row)) {
      bump("unsettled");
      if (fail) bump("unsettled_fail");
    }
    // A non-empty name makes the row a check run even if it also has a context. A row with neither
    // adds to total and to its word's counter but to neither kind.
    if (nonempty_text(row, "name")) {
      bump("check_runs");
      if (fail) bump("fail_check_runs");
    } else if (nonempty_text(row, "context")) {
      bump("statuses");
      if (fail) bump("fail_statuses");
    }
  }
  auto n = [&](const char* k) { return counts[k].get<std::int64_t>(); };
  Verdict v{"unknown", 3, Json()};
  // The order is the precedence: one failed, one pending and one passed row give "red", and
  // without the failed one "pending". Green also needs at least one check run.
  if (collapsed.empty())
    v = {"unknown", 3, Json()};
  else if (n("fail") > 0)
    v = {"red", 1, Json()};
  else if (n("pending") > 0)
    v = {"pending", 2, Json()};
  else if (n("check_runs") != 0)
    v = {"green", 0, Json()};
  // Passing commit statuses alone are no CI run: they say nothing of the code.
  v.counts = std::move(counts);
  return v;
}

}  // namespace jiv::pr_status::rows
