/*
 * Judges the CI state of the main branch from GitHub's workflow runs. A reading fetches the head
 * commit, then the runs at that commit and on the branch, folds them by workflow name and yields a
 * JSON object with a red, pending or green verdict. Red runs of other commits are listed as stale,
 * and a red run cancelled without a runner may carry the open platform incident. Network calls and
 * the clock come in through Seams, so the judging itself is pure. The cached entry points wrap the
 * live reading, and the render functions turn its JSON into text.
 */
#include "merge/main_ci/main_ci.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "checkin/records/jiv_verb.h"
#include "checkin/records/records.h"
#include "github/facts/incident_feed.h"
#include "github/facts_cache/facts_cache.h"
#include "merge/gates/repo_slug.h"
#include "pr/push/gh_checks.h"

namespace jiv::main_ci {

namespace {

using json_text::Json;

std::string text_or_unknown(const Json& obj, const char* key) {
  if (!obj.is_object()) return "unknown";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "unknown";
}

// Ages are cut down to whole units: 5'400 seconds is "1h old", 172'799 is "47h old" and 172'800 is
// "2d old". A time in the future gives a negative age and so reads "<1h old".
std::string age_text(const Json& row, time_text::Clock::time_point now) {
  auto it = row.is_object() ? row.find("created_at") : row.end();
  if (!row.is_object() || it == row.end() || !it->is_string()) return "age unknown";
  auto created = time_text::parse_rfc3339(it->get_ref<const std::string&>());
  if (!created) return "age unknown";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *created).count();
  if (secs >= 172'800) return std::to_string(secs / 86'400) + "d old";
  if (secs < 3'600) return "<1h old";
  return std::to_string(secs / 3'600) + "h old";
}

// A member as text, the empty text when missing or not a string: GitHub's
// stamps are RFC 3339 of one width, so their byte order is their time order.
std::string stamp_of(const Json& run, const char* key) {
  auto it = run.find(key);
  return it != run.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The Json default lets a status of another type compare unequal instead of throwing. value() does
// throw on anything but an object, so the run must have been checked first.
bool completed(const Json& run) { return run.value("status", Json()) == Json("completed"); }

bool red(const Json& run) {
  const std::string bucket = pr_push::rest_bucket(run);
  return bucket == "fail" || bucket == "cancel";
}

// The runs of one workflow name: its latest run and its latest completed run.
struct Group {
  std::string name;
  Json latest;
  std::optional<Json> latest_completed;
};

// Runs without a usable name are dropped, since there is no group to put them in. Groups keep the
// order in which their names were first met.
void fold(std::vector<Group>& groups, const Json& run) {
  if (!run.is_object()) return;
  auto name = run.find("name");
  if (name == run.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return;
  const std::string& n = name->get_ref<const std::string&>();
  auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.name == n; });
  if (g == groups.end()) {
    groups.push_back(Group{n, run, completed(run) ? std::optional<Json>(run) : std::nullopt});
    return;
  }
  // On equal stamps the run folded first stays.
  const std::string at = stamp_of(run, "created_at");
  // The strict comparison makes folding the same run twice harmless, which happens when both lists
  // hold it. A run without a stamp has the empty text and never displaces another.
  if (at > stamp_of(g->latest, "created_at")) g->latest = run;
  if (completed(run) && (!g->latest_completed || at > stamp_of(*g->latest_completed, "created_at")))
    g->latest_completed = run;
}

// The reading carries only the workflow and sha of a red run; the whole run is kept beside it
// because the incident lookup needs its id and conclusion.
struct Assembled {
  Json reading;
  std::optional<Json> red_run;  ///< the run a red reading names
};

// Splits the runs into those at the head, which decide the verdict, and those of other commits,
// which can only add stale entries. It makes no calls, so the same input gives the same result.
Assembled assemble(const std::string& head_sha, const std::vector<Json>& head_runs, const std::vector<Json>& branch_runs,
                   time_text::Clock::time_point now) {
  std::vector<Group> head, other;
  for (const auto& run : head_runs) fold(head, run);
  // Push runs at the head are also taken from the branch list, in case the head list lacks them. A
  // run at the head from another event joins neither group.
  for (const auto& run : branch_runs)
    if (run.is_object() && stamp_of(run, "head_sha") == head_sha &&
        run.value("event", Json()) == Json("push"))
      fold(head, run);
  // A run whose head_sha is missing or not text counts as another commit's.
  for (const auto& run : branch_runs) {
    if (!run.is_object()) continue;
    auto sha = run.find("head_sha");
    if (sha == run.end() || !sha->is_string() || sha->get_ref<const std::string&>() != head_sha) fold(other, run);
  }
  // Only the latest completed run of each workflow is a candidate, so a failure followed by a
  // later success on another commit is not reported as stale.
  std::vector<std::optional<Json>> candidates;
  for (const auto& g : other) candidates.push_back(g.latest_completed);
  const auto stale = stale_tokens(candidates, now - kStaleTokenWindow);

  Assembled out;
  out.reading = Json::object();
  const Json* chosen = nullptr;
  for (const auto& g : head)
    if (g.latest_completed && red(*g.latest_completed))
      // On equal stamps the workflow met later is named.
      if (!chosen || stamp_of(*g.latest_completed, "created_at") >= stamp_of(*chosen, "created_at"))
        chosen = &*g.latest_completed;
  // Red goes before pending: one failed workflow decides the verdict even while others are still
  // running. Chosen points into head, which ends with this function, so the run is copied out.
  if (chosen) {
    out.reading["verdict"] = "red";
    out.reading["workflow"] = text_or_unknown(*chosen, "name");
    out.reading["sha"] = text_or_unknown(*chosen, "head_sha");
    out.red_run = *chosen;
  } else {
    // No run at the head is no proof of green: CI may not have started yet.
    const bool running = head.empty() || std::any_of(head.begin(), head.end(), [](const Group& g) {
                           return !completed(g.latest);
                         });
    out.reading["verdict"] = running ? "pending" : "green";
  }
  // The member is absent rather than empty when there is nothing stale.
  if (!stale.empty()) out.reading["stale"] = stale;
  return out;
}

// The cause of a failed `gh api` call: what follows its " failed: ".
std::string gh_failure(const std::string& error) {
  // For "call failed: HTTP 502" only "HTTP 502" is passed on; an error without the marker is
  // passed whole.
  constexpr std::string_view kFailed = " failed: ";
  const auto at = error.find(kFailed);
  return "gh api failed: " +
         lead_checkin::stderr_cause(at == std::string::npos ? error : error.substr(at + kFailed.size()));
}

// One list of runs: a failed call fails the reading; an answer of another
// shape is no runs.
Result<std::vector<Json>, std::string> fetch_runs(const Seams& seams, const std::filesystem::path& cwd,
                                                  const std::string& endpoint) {
  auto text = seams.gh_api(cwd, endpoint);
  if (!text) return Err(gh_failure(text.error()));
  std::vector<Json> out;
  auto doc = json_text::parse(*text);
  // An unreadable answer thus does not fail the reading. If it leaves the head without runs, the
  // verdict becomes pending, not green.
  if (!doc || !doc->is_object()) return out;
  auto runs = doc->find("workflow_runs");
  if (runs == doc->end() || !runs->is_array()) return out;
  for (const auto& r : *runs) out.push_back(r);
  return out;
}

// When the first page of main's runs does not reach back over the stale
// window, older red runs may sit on the second.
bool wants_second_page(const std::vector<Json>& runs, time_text::Clock::time_point now) {
  // Only readable stamps count. With none, including an empty page, the answer is no and the
  // second call is saved.
  std::optional<time_text::Clock::time_point> oldest;
  for (const auto& r : runs) {
    if (!r.is_object()) continue;
    auto at = r.find("created_at");
    if (at == r.end() || !at->is_string()) continue;
    if (auto t = time_text::parse_rfc3339(at->get_ref<const std::string&>()); t && (!oldest || *t < *oldest)) oldest = t;
  }
  return oldest && *oldest > now - kStaleTokenWindow;
}

// A cancelled red run whose every job was cancelled before a runner took it
// failed on the platform: the open incident, when there is one, says so.
void add_incident(Json& reading, const Json& run, const Seams& seams, const std::filesystem::path& cwd) {
  // Purely an addition to a finished reading: each early return, a failed jobs call among them,
  // leaves the verdict as it was.
  if (pr_push::rest_bucket(run) != "cancel") return;
  auto id = run.find("id");
  // Parsed JSON stores a non-negative whole number as unsigned, so this accepts ids from an API
  // answer. A run built in code from a signed int would be skipped.
  if (id == run.end() || !id->is_number_unsigned()) return;
  auto text = seams.gh_api(cwd, "repos/{owner}/{repo}/actions/runs/" + std::to_string(id->get<std::uint64_t>()) +
                                    "/jobs?per_page=100");
  if (!text) return;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return;
  auto jobs = doc->find("jobs");
  if (jobs == doc->end() || !jobs->is_array()) return;
  if (!gh_incident::cancelled_no_runner(std::vector<Json>(jobs->begin(), jobs->end()))) return;
  // The incident is asked for only after the jobs have matched, and an unset seam counts as no
  // incident.
  Json incident = seams.platform_incident ? seams.platform_incident() : Json(nullptr);
  if (!incident.is_null()) reading["platform_incident"] = std::move(incident);
}

// Times before the epoch are raised to 0, so the cache is not handed a negative time.
double epoch_secs(time_text::Clock::time_point t) {
  const double secs = std::chrono::duration<double>(t.time_since_epoch()).count();
  return secs > 0 ? secs : 0;
}

}  // namespace

Seams real_seams() {
  Seams s;
  s.gh_api = [](const std::filesystem::path& cwd, const std::string& endpoint) {
    return pr_push::gh_api("gh", cwd, endpoint, {});
  };
  s.platform_incident = [] { return pr_status_facts::platform_incident(); };
  s.now = [] { return time_text::now(); };
  return s;
}

// Judges runs already at hand. Without seams it cannot look up an incident, so a cancelled red run
// is reported without one.
Json main_ci_token_from_pages(const std::string& head_sha, const std::vector<Json>& head_runs,
                              const std::vector<Json>& branch_runs, time_text::Clock::time_point now) {
  return assemble(head_sha, head_runs, branch_runs, now).reading;
}

// Calls run in sequence because the head sha goes into the next endpoint. Any failure up to the
// second page of runs fails the whole reading, since a verdict from partial lists could miss a red
// run. The gh tool fills {owner} and {repo} from the repository at cwd.
Result<Json, std::string> main_ci_reading(const std::filesystem::path& cwd, const Seams& seams) {
  auto branch = seams.gh_api(cwd, "repos/{owner}/{repo}/branches/main");
  if (!branch) return Err(gh_failure(branch.error()));
  std::string head;
  // The object check comes first because value() throws on other types. A missing sha leaves head
  // empty, which is reported as an error below instead of being queried.
  if (auto doc = json_text::parse(*branch); doc && doc->is_object())
    if (auto sha = doc->value(Json::json_pointer("/commit/sha"), Json()); sha.is_string()) head = sha.get<std::string>();
  if (head.empty()) return Err(std::string("gh api branches/main returned no head sha"));
  auto head_runs = fetch_runs(seams, cwd, "repos/{owner}/{repo}/actions/runs?head_sha=" + head + "&event=push&per_page=100");
  if (!head_runs) return Err(std::move(head_runs.error()));
  auto branch_runs = fetch_runs(seams, cwd, "repos/{owner}/{repo}/actions/runs?branch=main&per_page=100");
  if (!branch_runs) return Err(std::move(branch_runs.error()));
  if (wants_second_page(*branch_runs, seams.now())) {
    auto more = fetch_runs(seams, cwd, "repos/{owner}/{repo}/actions/runs?branch=main&per_page=100&page=2");
    if (!more) return Err(std::move(more.error()));
    branch_runs->insert(branch_runs->end(), more->begin(), more->end());
  }
  Assembled a = assemble(head, *head_runs, *branch_runs, seams.now());
  if (a.red_run) add_incident(a.reading, *a.red_run, seams, cwd);
  return std::move(a.reading);
}

Result<Json, std::string> main_ci_reading(const std::filesystem::path& cwd) { return main_ci_reading(cwd, real_seams()); }

// Without a cache root or an origin slug there is no key for a row, so the reading is taken live
// and not stored.
Result<Json, std::string> main_ci_reading_cached(const std::filesystem::path& cwd, const Seams& seams) {
  const auto root = gh_cache::rows_root(cwd);
  const auto slug = root ? merge_gates::origin_slug(cwd) : std::nullopt;
  if (!root || !slug) return main_ci_reading(cwd, seams);
  // The time is taken before the live reading and reused for the write, so a stored row's age
  // includes the time the calls took.
  const double now = epoch_secs(seams.now());
  const Json cached = gh_cache::read_row(*root, *slug, "main-ci", std::nullopt, kCachedReadingSecs, now);
  if (auto row = cached.find("row"); row != cached.end() && row->is_object())
    if (auto token = row->find("token"); token != row->end()) return *token;
  auto reading = main_ci_reading(cwd, seams);
  // Errors are returned without being stored, so the next caller tries again at once.
  if (!reading) return reading;
  // A row that cannot be stored only costs the next caller a live read.
  (void)gh_cache::write_row(*root, *slug, "main-ci", std::nullopt, Json{{"token", *reading}}, now);
  return reading;
}

Result<Json, std::string> main_ci_reading_cached(const std::filesystem::path& cwd) {
  return main_ci_reading_cached(cwd, real_seams());
}

// Reads live, past the cache. The first alternative holds the reading and the second the error
// text, including a failure to find the current directory.
std::variant<Json, std::string> r_main_ci() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return ec.message();
  auto reading = main_ci_reading(cwd);
  if (!reading) return std::move(reading.error());
  return std::move(*reading);
}

// A red reading of workflow ci at abc renders as "red (ci at abc)", with the incident line after
// it if there is one. Stale entries are not shown here; main_ci_stale_lines renders those.
std::string main_ci_render(const std::optional<Json>& main_ci) {
  if (!main_ci || !main_ci->is_object()) return lead_checkin::dash(main_ci);
  std::string out = text_or_unknown(*main_ci, "verdict");
  if (main_ci->contains("workflow"))
    out += " (" + text_or_unknown(*main_ci, "workflow") + " at " + text_or_unknown(*main_ci, "sha") + ")";
  if (auto it = main_ci->find("platform_incident"); it != main_ci->end()) out += " " + gh_incident::incident_line(*it);
  return out;
}

// Keeps the order of the candidates and drops empty ones and those that did not fail or get
// cancelled. A run stamped exactly at the cutoff is kept.
std::vector<Json> stale_tokens(const std::vector<std::optional<Json>>& candidates,
                               time_text::Clock::time_point cutoff) {
  std::vector<Json> out;
  for (const auto& candidate : candidates) {
    if (!candidate || !candidate->is_object()) continue;
    const Json& run = *candidate;
    const std::string bucket = pr_push::rest_bucket(run);
    if (bucket != "fail" && bucket != "cancel") continue;
    auto created = run.find("created_at");
    const bool stamped = created != run.end() && created->is_string();
    // Only a readable time before the window drops a run: a run whose age
    // cannot be told may still be the one that broke main.
    if (stamped)
      if (auto at = time_text::parse_rfc3339(created->get_ref<const std::string&>()); at && *at < cutoff) continue;
    Json token = Json::object();
    token["workflow"] = text_or_unknown(run, "name");
    token["sha"] = text_or_unknown(run, "head_sha");
    // Written even for an unstamped run, so each token has the same three members.
    token["created_at"] = stamped ? created->get<std::string>() : std::string();
    out.push_back(std::move(token));
  }
  return out;
}

// A run of ci at abc created 72 hours ago gives "main ci stale: ci at abc (3d old)". Anything but
// an array, such as the null of an absent member, gives no lines.
std::vector<std::string> main_ci_stale_lines(const Json& stale, time_text::Clock::time_point now) {
  std::vector<std::string> out;
  if (!stale.is_array()) return out;
  for (const auto& row : stale)
    out.push_back("main ci stale: " + text_or_unknown(row, "workflow") + " at " + text_or_unknown(row, "sha") + " (" +
                  age_text(row, now) + ")");
  return out;
}

}  // namespace jiv::main_ci

namespace jiv::gh_incident {

// Only the first incident of the array is told. An empty array or another shape still yields a
// line, with "unknown" for both the status and the time.
std::string incident_line(const json_text::Json& incident) {
  const json_text::Json first = incident.is_array() && !incident.empty() ? incident.front() : json_text::Json(nullptr);
  return "GitHub Actions incident: " + main_ci::text_or_unknown(first, "status") + " since " +
         main_ci::text_or_unknown(first, "updated_at");
}

// Each job must be cancelled with no runner and no start time; a single job that ran or ended
// otherwise makes the answer false. An empty list proves nothing and is false too.
bool cancelled_no_runner(const std::vector<json_text::Json>& jobs) {
  if (jobs.empty()) return false;
  // Missing, null, of another type and empty text all count as blank.
  auto blank = [](const json_text::Json& job, const char* key) {
    auto it = job.find(key);
    return it == job.end() || !it->is_string() || it->get_ref<const std::string&>().empty();
  };
  for (const auto& job : jobs) {
    if (!job.is_object() || job.value("conclusion", json_text::Json()) != json_text::Json("cancelled")) return false;
    if (!blank(job, "runner_name") || !blank(job, "started_at")) return false;
  }
  return true;
}

}  // namespace jiv::gh_incident

namespace jiv::main_ci {

// Gives the workflow and sha of a red reading and nothing for other verdicts. A red reading that
// lacks either member still gives a pair, with "unknown" in its place.
std::optional<std::pair<std::string, std::string>> main_ci_red_run(const json_text::Json& reading) {
  if (!reading.is_object() || reading.value("verdict", json_text::Json()) != json_text::Json("red")) return std::nullopt;
  return std::pair{text_or_unknown(reading, "workflow"), text_or_unknown(reading, "sha")};
}

}  // namespace jiv::main_ci
