/*
 * Checks the main-branch CI reading from its pure pieces up to the cached whole. The rendering,
 * stale-list, incident and red-run tests hand JSON straight to one function, while the reading
 * tests run against a fake GitHub that answers endpoints from a map, logs each request and holds
 * the clock. Such a test fills the map, takes seams from the object and compares the reading's
 * dump, so key order counts as well as content. Endpoint texts must match character for character,
 * because an endpoint with no entry answers with a 404 failure. The cached tests add a facts
 * directory and a git checkout, and move the clock across the one-minute limit.
 */
#include "merge/main_ci/main_ci.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

#include "base/testkit/test_env.h"

namespace jiv::main_ci {
namespace {

using json_text::Json;

// The presence of a key decides the shape and its type decides the words: a `workflow` of 7 still
// opens the bracket but reads "unknown", and a `platform_incident` of null still adds the incident
// line. An absent value and a JSON null both give the dash, while a bare string is shown as its
// own text.
TEST(MainCi, RenderFollowsTheReadingsShape) {
  struct Case {
    std::optional<Json> value;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "-"},
      {Json(nullptr), "-"},
      {Json("odd"), "odd"},
      {Json::parse(R"({"verdict":"green"})"), "green"},
      {Json::parse(R"({"verdict":"red","workflow":"ci","sha":"abc1234"})"), "red (ci at abc1234)"},
      {Json::parse(R"({"workflow":7})"), "unknown (unknown at unknown)"},
      {Json::parse(R"({"verdict":"red","workflow":"ci","sha":"a","platform_incident":[{"status":"investigating","updated_at":"2026-01-01T00:00:00Z"}]})"),
       "red (ci at a) GitHub Actions incident: investigating since 2026-01-01T00:00:00Z"},
      {Json::parse(R"({"verdict":"red","platform_incident":null})"),
       "red GitHub Actions incident: unknown since unknown"},
  };
  // A mismatch prints the JSON that caused it; the absent case has none to dump, hence the
  // fallback word.
  for (const auto& c : cases) EXPECT_EQ(main_ci_render(c.value), c.text) << (c.value ? c.value->dump() : "absent");
}

// Ages are cut down to whole units, never rounded up, and the switch from hours to days sits at
// exactly 48 hours.
TEST(MainCi, StaleLinesAgeFromCreation) {
  auto now = *time_text::parse_rfc3339("2026-01-10T12:00:00Z");
  // Against noon on the 10th, a1 is exactly 172800 seconds old and becomes "2d old"; a2 is one
  // second younger, and 172799 / 3600 cuts down to 47 hours. a3 sits exactly on the hour and
  // already counts as "1h old". The last two show that a missing field reads "unknown" without
  // dropping the line.
  Json stale = Json::parse(R"([
    {"workflow":"ci","sha":"a1","created_at":"2026-01-08T12:00:00Z"},
    {"workflow":"ci","sha":"a2","created_at":"2026-01-08T12:00:01Z"},
    {"workflow":"ci","sha":"a3","created_at":"2026-01-10T11:00:00Z"},
    {"workflow":"ci","sha":"a4","created_at":"2026-01-10T11:30:00Z"},
    {"sha":"a5","created_at":"yesterday"},
    {"workflow":"ci"}
  ])");
  std::vector<std::string> want = {
      "main ci stale: ci at a1 (2d old)",         "main ci stale: ci at a2 (47h old)",
      "main ci stale: ci at a3 (1h old)",         "main ci stale: ci at a4 (<1h old)",
      "main ci stale: unknown at a5 (age unknown)", "main ci stale: ci at unknown (age unknown)",
  };
  EXPECT_EQ(main_ci_stale_lines(stale, now), want);
  // A value that is not a list yields no lines rather than an error.
  EXPECT_TRUE(main_ci_stale_lines(Json("x"), now).empty());

  // The ages in whole seconds against the thresholds of an hour and two days.
  const std::pair<const char*, const char*> ages[] = {
      {"2026-01-10T11:30:00Z", "<1h old"},  {"2026-01-10T11:00:01Z", "<1h old"},
      {"2026-01-10T11:00:00Z", "1h old"},   {"2026-01-10T07:00:00Z", "5h old"},
      {"2026-01-08T12:01:00Z", "47h old"},  {"2026-01-08T12:00:00Z", "2d old"},
      {"2026-01-01T00:00:00Z", "9d old"},   {"2026-01-11T12:00:00Z", "<1h old"},
      {"2026-01-10T12:00:00.5Z", "<1h old"}, {"10 Jan 2026", "age unknown"},
  };
  // The first of January is nine and a half days back and reads "9d old". Stamps ahead of the
  // clock, by a day or by half a second, fall under "<1h old" instead of giving a negative age.
  for (const auto& [at, age] : ages)
    EXPECT_EQ(main_ci_stale_lines(Json::array({Json{{"workflow", "w"}, {"sha", "s"}, {"created_at", at}}}), now),
              std::vector<std::string>{std::string("main ci stale: w at s (") + age + ")"})
        << at;
}

// Three rules meet here: the conclusion must be a failing or cancelled one, the run must be
// completed, and its creation time must not lie before the cutoff.
TEST(MainCi, StaleTokensAreTheRecentFailedAndCancelledRuns) {
  using std::chrono::hours;
  const auto now = *time_text::parse_rfc3339("2026-03-01T00:00:00Z");
  // Fourteen days before the first of March 2026 is 2026-02-15T00:00:00Z. Run f6 carries exactly
  // that stamp and stays; g7 is one second older and goes.
  const auto cutoff = now - kStaleTokenWindow;
  auto run = [](const char* text) { return std::optional<Json>(Json::parse(text)); };
  // The empty element is a workflow without a completed run. b2 is cancelled but dates from the
  // 9th of February, before the cutoff. c3 has no creation time and the "timed_out" run has an
  // unreadable one; both are kept, since a run whose age cannot be told is not assumed to be old.
  const std::vector<std::optional<Json>> candidates{
      run(R"({"name":"ci","head_sha":"a1","status":"completed","conclusion":"failure","created_at":"2026-02-28T00:00:00Z"})"),
      std::nullopt,
      run(R"({"name":"ci","head_sha":"b2","status":"completed","conclusion":"cancelled","created_at":"2026-02-09T00:00:00Z"})"),
      run(R"({"name":"lint","head_sha":"c3","status":"completed","conclusion":"cancelled"})"),
      run(R"({"name":"ci","head_sha":"d4","status":"completed","conclusion":"success","created_at":"2026-02-28T00:00:00Z"})"),
      run(R"({"name":"ci","head_sha":"e5","status":"in_progress","created_at":"2026-02-28T00:00:00Z"})"),
      run(R"({"status":"completed","conclusion":"timed_out","created_at":"yesterday"})"),
      run(R"({"name":"edge","head_sha":"f6","status":"completed","conclusion":"failure","created_at":"2026-02-15T00:00:00Z"})"),
      run(R"({"name":"old","head_sha":"g7","status":"completed","conclusion":"failure","created_at":"2026-02-14T23:59:59Z"})"),
      run(R"({"name":"skip","status":"completed","conclusion":"skipped"})"),
  };
  // Comparing dumps pins the order of the fields as well as the order of the elements, which
  // follows the candidates.
  std::vector<std::string> got;
  for (const auto& t : stale_tokens(candidates, cutoff)) got.push_back(t.dump());
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"workflow":"ci","sha":"a1","created_at":"2026-02-28T00:00:00Z"})",
                     R"({"workflow":"lint","sha":"c3","created_at":""})",
                     R"({"workflow":"unknown","sha":"unknown","created_at":"yesterday"})",
                     R"({"workflow":"edge","sha":"f6","created_at":"2026-02-15T00:00:00Z"})",
                 }));
  EXPECT_TRUE(stale_tokens({}, cutoff).empty());
}

TEST(GhIncident, IncidentLine) {
  struct Case {
    const char* incidents;
    const char* line;
  };
  // The first element alone is read, so the second status "x" must not appear. A bare object is no
  // list, so its fields are ignored even though they carry the right names.
  for (const auto& c : std::vector<Case>{
           {R"([{"status":"investigating","updated_at":"2026-01-02T03:04:05Z"},{"status":"x"}])",
            "GitHub Actions incident: investigating since 2026-01-02T03:04:05Z"},
           {R"([{"status":7}])", "GitHub Actions incident: unknown since unknown"},
           {R"([])", "GitHub Actions incident: unknown since unknown"},
           {R"({"status":"investigating","updated_at":"t"})", "GitHub Actions incident: unknown since unknown"},
       }) {
    EXPECT_EQ(::jiv::gh_incident::incident_line(*json_text::parse(c.incidents)), c.line) << c.incidents;
  }
}

// One job that reached a runner is enough to make the answer false, because the code may then have
// had a part in the cancellation.
TEST(GhIncident, CancelledBeforeARunner) {
  auto jobs = [](std::initializer_list<const char*> texts) {
    std::vector<Json> out;
    for (const char* t : texts) out.push_back(*json_text::parse(t));
    return out;
  };
  struct Case {
    std::vector<Json> jobs;
    bool cancelled;
  };
  // An empty string, a null and a number in `started_at` or `runner_name` all count as not there,
  // so a start of 3 does not spoil the second case. The empty list must be false, although "every
  // job" would hold for it trivially.
  for (const auto& c : std::vector<Case>{
           {jobs({R"({"conclusion":"cancelled","runner_name":""})"}), true},
           {jobs({R"({"conclusion":"cancelled","runner_name":null,"started_at":""})",
                  R"({"conclusion":"cancelled","started_at":3})"}),
            true},
           {jobs({R"({"conclusion":"cancelled","runner_name":"","started_at":"2026-01-01T00:00:00Z"})"}), false},
           {jobs({R"({"conclusion":"cancelled"})", R"({"conclusion":"cancelled","runner_name":"r1"})"}), false},
           {jobs({R"({"conclusion":"failure"})"}), false},
           {{}, false},
       }) {
    EXPECT_EQ(::jiv::gh_incident::cancelled_no_runner(c.jobs), c.cancelled);
  }
}

// The verdict is looked at first: a green reading gives nothing even when it names a workflow and
// a sha. Once it is red there is always a pair, with "unknown" filling whichever half is missing
// or not a string.
TEST(MainCiRedRun, ARedReadingNamesItsWorkflowAndSha) {
  using Run = std::optional<std::pair<std::string, std::string>>;
  const std::pair<const char*, Run> cases[] = {
      {R"({"verdict":"red","workflow":"ci","sha":"abc"})", Run{{"ci", "abc"}}},
      {R"({"verdict":"green","workflow":"ci","sha":"abc"})", std::nullopt},
      {R"({"verdict":"pending"})", std::nullopt},
      {R"({"verdict":"red","workflow":"ci"})", Run{{"ci", "unknown"}}},
      {R"({"verdict":"red","workflow":3,"sha":"abc"})", Run{{"unknown", "abc"}}},
      {R"({"workflow":"ci","sha":"abc"})", std::nullopt},
      {R"(["red"])", std::nullopt},
  };
  for (const auto& [reading, run] : cases) EXPECT_EQ(main_ci_red_run(*json_text::parse(reading)), run) << reading;
}

// A GitHub answering `gh api` by endpoint, logging what it was asked, and a
// clock the test sets.
struct World {
  // Keyed by the full endpoint text; a value may itself be a failure, which is passed on as it is.
  std::map<std::string, Result<std::string, std::string>> answers;
  // Requests are logged in order, including those that end in the 404, so a test can count them or
  // look for one.
  std::vector<std::string> asked;
  Json incident = nullptr;
  // Counts lookups, so a test can tell an incident that was never asked for from one that was
  // asked for and found to be none.
  int incident_reads = 0;
  time_text::Clock::time_point now = *time_text::parse_rfc3339("2026-03-01T00:00:00Z");

  // The callbacks hold a pointer to this object, so it must outlive the seams and stay where it
  // is. In return, a later change to `answers`, `incident` or `now` is seen by seams already
  // handed out.
  Seams seams() {
    Seams s;
    s.gh_api = [this](const std::filesystem::path&, const std::string& endpoint) -> Result<std::string, std::string> {
      asked.push_back(endpoint);
      auto it = answers.find(endpoint);
      // Uses the production failure shape, "gh api {endpoint} failed: {cause}", because the
      // reading takes the cause out of it.
      if (it == answers.end()) return Err("gh api " + endpoint + " failed: HTTP 404: Not Found");
      return it->second;
    };
    s.platform_incident = [this] {
      ++incident_reads;
      return incident;
    };
    s.now = [this] { return now; };
    return s;
  }
};

// The braces are literal: `gh api` fills {owner} and {repo} from the checkout it runs in, so the
// fake sees them unfilled.
constexpr const char* kBranch = "repos/{owner}/{repo}/branches/main";
// The head sha is part of the text, so every test using this endpoint has to give the branch the
// head h1.
constexpr const char* kHead = "repos/{owner}/{repo}/actions/runs?head_sha=h1&event=push&per_page=100";
constexpr const char* kMain = "repos/{owner}/{repo}/actions/runs?branch=main&per_page=100";
constexpr const char* kPage2 = "repos/{owner}/{repo}/actions/runs?branch=main&per_page=100&page=2";

// Wraps comma-separated run objects in the shape of the runs answer; an empty string gives an
// empty list. The total stays 1 whatever the number of items.
std::string runs(const std::string& items) { return R"({"total_count":1,"workflow_runs":[)" + items + "]}"; }

// Builds one push run. An empty `conclusion` is written as JSON null, as for a run that has not
// finished. `extra` is spliced in raw before the closing brace, so it must begin with a comma, as
// in `,"id":77`.
std::string run(const std::string& name, const std::string& sha, const std::string& status,
                const std::string& conclusion, const std::string& created, const std::string& extra = "") {
  return R"({"name":")" + name + R"(","head_sha":")" + sha + R"(","event":"push","status":")" + status +
         R"(","conclusion":)" + (conclusion.empty() ? std::string("null") : "\"" + conclusion + "\"") +
         R"(,"created_at":")" + created + "\"" + extra + "}";
}

// Covers both ways the first request can go wrong: an answer without a usable sha, and a failed
// call. From a failure of several lines only "HTTP 502: Bad Gateway" is reported, while a text
// without the "gh api ... failed:" prefix is kept whole.
TEST(MainCiReading, ABranchWithoutAHeadShaOrAFailedCallIsAnError) {
  const std::pair<Result<std::string, std::string>, std::string> cases[] = {
      {std::string(R"({"commit":{}})"), "gh api branches/main returned no head sha"},
      {std::string(R"({"commit":{"sha":42}})"), "gh api branches/main returned no head sha"},
      {std::string(R"({"commit":{"sha":""}})"), "gh api branches/main returned no head sha"},
      {std::string("not json"), "gh api branches/main returned no head sha"},
      {Err(std::string("gh api repos/{owner}/{repo}/branches/main failed: warning\nHTTP 502: Bad Gateway\n")),
       "gh api failed: HTTP 502: Bad Gateway"},
      {Err(std::string("gh: timed out after 60s")), "gh api failed: gh: timed out after 60s"},
  };
  for (const auto& [answer, error] : cases) {
    World w;
    w.answers.emplace(kBranch, answer);
    auto r = main_ci_reading("/r", w.seams());
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error(), error);
    // The reading stops at the branch request, as no runs can be asked for without a head sha.
    EXPECT_EQ(w.asked.size(), 1u);
  }
  // A failed runs read fails the reading too.
  World w;
  w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
  // The head's runs are answered but main's are not, so the 404 comes from the request for main's
  // runs.
  w.answers.emplace(kHead, std::string(runs("")));
  auto r = main_ci_reading("/r", w.seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gh api failed: HTTP 404: Not Found");
}

// Each case pairs the runs asked for by head sha with main's own list, and the reading is drawn
// from both. The clock stands at the first of March, so the two-week window opens on the 15th of
// February.
TEST(MainCiReading, TheVerdictAtTheHeadAndTheRedRunsThatLingerOnMain) {
  struct Case {
    const char* name;
    std::string head_runs, main_runs;
    const char* reading;
  };
  // For each workflow its latest completed run counts, so a pass at 11:00 clears a failure at
  // 10:00, yet a newer queued run still makes the whole pending. Among several red workflows the
  // latest stamp is named, and a tie goes to the one met last. In the stale case Docs is left out
  // because its latest run, old3, passed.
  const std::vector<Case> cases = {
      {"no runs anywhere", runs(""), runs(""), R"({"verdict":"pending"})"},
      {"answers of another shape are no runs", "[]", R"({"workflow_runs":{}})", R"({"verdict":"pending"})"},
      {"green at the head", runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z")), runs(""),
       R"({"verdict":"green"})"},
      {"a queued latest run beside a passed one",
       runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z") + "," +
            run("CI", "h1", "queued", "", "2026-02-28T11:00:00Z")),
       runs(""), R"({"verdict":"pending"})"},
      {"the later of two red workflows",
       runs(run("CI", "h1", "completed", "failure", "2026-02-28T11:00:00Z") + "," +
            run("Lint", "h1", "completed", "failure", "2026-02-28T10:00:00Z")),
       runs(""), R"({"verdict":"red","workflow":"CI","sha":"h1"})"},
      {"equal stamps name the workflow met later",
       runs(run("CI", "h1", "completed", "failure", "2026-02-28T10:00:00Z") + "," +
            run("Lint", "h1", "completed", "cancelled", "2026-02-28T10:00:00Z")),
       runs(""), R"({"verdict":"red","workflow":"Lint","sha":"h1"})"},
      {"a rerun that passed after the failure",
       runs(run("CI", "h1", "completed", "failure", "2026-02-28T10:00:00Z") + "," +
            run("CI", "h1", "completed", "success", "2026-02-28T11:00:00Z")),
       runs(""), R"({"verdict":"green"})"},
      {"main's push runs at the head count as the head's",
       runs(""), runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z")), R"({"verdict":"green"})"},
      {"a run at the head of another event does not",
       runs(""),
       runs(R"({"name":"CI","head_sha":"h1","event":"schedule","status":"completed","conclusion":"failure","created_at":"2026-02-28T10:00:00Z"})"),
       R"({"verdict":"pending"})"},
      {"a failure three days old on an older commit is stale",
       runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z")),
       runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z") + "," +
            run("Nightly", "old1", "completed", "failure", "2026-02-26T00:00:00Z") + "," +
            run("Docs", "old2", "completed", "failure", "2026-02-14T00:00:00Z") + "," +
            run("Docs", "old3", "completed", "success", "2026-02-27T00:00:00Z")),
       R"({"verdict":"green","stale":[{"workflow":"Nightly","sha":"old1","created_at":"2026-02-26T00:00:00Z"}]})"},
      {"the same failure fifteen days old is not",
       runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z")),
       runs(run("Nightly", "old1", "completed", "failure", "2026-02-14T00:00:00Z")), R"({"verdict":"green"})"},
      {"runs without a name are passed over",
       runs(R"({"head_sha":"h1","status":"completed","conclusion":"failure"},{"name":"","head_sha":"h1","status":"queued"})"),
       runs(""), R"({"verdict":"pending"})"},
  };
  for (const auto& c : cases) {
    World w;
    w.answers.emplace(kBranch, std::string(R"({"name":"main","commit":{"sha":"h1"}})"));
    w.answers.emplace(kHead, c.head_runs);
    w.answers.emplace(kMain, c.main_runs);
    // A first page whose oldest run is younger than two weeks makes the reading ask for a second.
    // Without this empty answer those cases would end in the 404.
    w.answers.emplace(kPage2, runs(""));
    auto r = main_ci_reading("/r", w.seams());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->dump(), Json::parse(c.reading).dump()) << c.name;
    // Even the cancelled Lint run does not lead to an incident lookup: these runs carry no id, so
    // there are no jobs to ask about.
    EXPECT_EQ(w.incident_reads, 0) << c.name;
  }
}

// With the clock at the first of March, the first page must reach back to the 15th of February. An
// oldest run of the 19th falls short and brings a second request; one of the 9th does not. When
// the oldest stamp is "yesterday", the 27th is the oldest readable one, so the second page is
// read.
TEST(MainCiReading, TheSecondPageIsReadOnlyWhenTheFirstDoesNotReachBackTwoWeeks) {
  struct Case {
    const char *newest, *oldest;
    bool second;
  };
  // Only the stamps that parse are weighed; with none, no second page is read.
  for (const auto& c : std::vector<Case>{{"2026-02-27T00:00:00Z", "2026-02-19T00:00:00Z", true},
                                          {"2026-02-27T00:00:00Z", "2026-02-09T00:00:00Z", false},
                                          {"2026-02-27T00:00:00Z", "yesterday", true},
                                          {"today", "yesterday", false}}) {
    World w;
    w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
    w.answers.emplace(kHead, runs(run("CI", "h1", "completed", "success", "2026-02-28T10:00:00Z")));
    w.answers.emplace(kMain, runs(run("CI", "h0", "completed", "success", c.newest) + "," +
                                  run("CI", "h0", "completed", "success", c.oldest)));
    // This failure stands on the second page alone and lies inside the window, so a "stale" entry
    // shows that the page was not just requested but merged into the result.
    w.answers.emplace(kPage2, runs(run("Nightly", "old", "completed", "failure", "2026-02-18T00:00:00Z")));
    auto r = main_ci_reading("/r", w.seams());
    ASSERT_TRUE(r) << r.error();
    const bool asked = std::find(w.asked.begin(), w.asked.end(), kPage2) != w.asked.end();
    EXPECT_EQ(asked, c.second) << c.oldest;
    EXPECT_EQ(r->contains("stale"), c.second) << c.oldest << " " << r->dump();
  }
  // A second page that cannot be read fails the reading.
  World w;
  w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
  w.answers.emplace(kHead, runs(""));
  // The single run is two days old, so the second page is asked for, and here it has no answer.
  w.answers.emplace(kMain, runs(run("CI", "h0", "completed", "success", "2026-02-27T00:00:00Z")));
  auto r = main_ci_reading("/r", w.seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gh api failed: HTTP 404: Not Found");
}

// Follows a chain in which each step needs the one before: a cancelled red run with a usable id,
// jobs that can be read, no job that met a runner, and at last an open incident.
TEST(MainCiReading, OnlyACancelledRedRunThatNeverFoundARunnerAsksForTheIncident) {
  // The 77 is the `id` the cases give their run, which is how the reading finds its jobs.
  const std::string jobs = "repos/{owner}/{repo}/actions/runs/77/jobs?per_page=100";
  const std::string no_runner = R"({"jobs":[{"conclusion":"cancelled","runner_name":"","started_at":null}]})";
  const std::string ran = R"({"jobs":[{"conclusion":"cancelled","runner_name":"r1"}]})";
  const Json open = Json::parse(R"([{"name":"Actions degraded","status":"investigating"}])");
  struct Case {
    const char* name;
    std::string conclusion, id_extra;
    std::optional<std::string> jobs_answer;
    Json incident;
    // How far along the chain the case gets: jobs requested, incident looked up, incident put in
    // the reading.
    bool jobs_read, incident_read, shown;
  };
  // Jobs that cannot be fetched or parsed just end the chain and the reading stays a plain red
  // one, unlike a failed runs request, which fails it all.
  const std::vector<Case> cases = {
      {"cancelled without a runner during an incident", "cancelled", R"(,"id":77)", no_runner, open, true, true, true},
      {"no open incident", "cancelled", R"(,"id":77)", no_runner, Json(nullptr), true, true, false},
      {"a job took a runner", "cancelled", R"(,"id":77)", ran, open, true, false, false},
      {"the jobs cannot be read", "cancelled", R"(,"id":77)", std::nullopt, open, true, false, false},
      {"the jobs are not JSON", "cancelled", R"(,"id":77)", std::string("<html>"), open, true, false, false},
      {"an id that is no unsigned integer", "cancelled", R"(,"id":"77")", no_runner, open, false, false, false},
      {"a failed run never reads its jobs", "failure", R"(,"id":77)", no_runner, open, false, false, false},
  };
  for (const auto& c : cases) {
    World w;
    w.incident = c.incident;
    w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
    w.answers.emplace(kHead, runs(run("CI", "h1", "completed", c.conclusion, "2026-02-28T10:00:00Z", c.id_extra)));
    w.answers.emplace(kMain, runs(""));
    // Without an answer the jobs endpoint is left out of the map, and its request gets the 404.
    if (c.jobs_answer) w.answers.emplace(jobs, *c.jobs_answer);
    auto r = main_ci_reading("/r", w.seams());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ((*r)["verdict"], "red") << c.name;
    EXPECT_EQ(std::find(w.asked.begin(), w.asked.end(), jobs) != w.asked.end(), c.jobs_read) << c.name;
    EXPECT_EQ(w.incident_reads > 0, c.incident_read) << c.name;
    // Has to stop the test on a mismatch, because indexing a missing key below would quietly
    // insert a null.
    ASSERT_EQ(r->contains("platform_incident"), c.shown) << c.name;
    if (c.shown) {
      EXPECT_EQ((*r)["platform_incident"], open);
      // The open incident has a status but no `updated_at`, hence "since unknown".
      EXPECT_EQ(main_ci_render(*r), "red (CI at h1) GitHub Actions incident: investigating since unknown");
    }
  }
}

// The facts cache in the test's tree, and a checkout whose origin is on GitHub.
struct CachedReading : ::testing::Test {
  std::filesystem::path cache = testing::tree() / "gh-facts", repo = testing::tree() / "repo";
  // Held by the fixture so that the cache directory setting lasts through the test body; it is
  // optional because it is filled in SetUp.
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    env.emplace(std::map<std::string, std::optional<std::string>>{{"JIV_GH_FACTS_DIR", cache.string()}});
    std::filesystem::create_directories(repo);
    // The directory must exist before `git -C` can enter it, and the init must come before the
    // remote is added. The path is passed as $0 and quoted, so blanks in it do no harm. The origin
    // gives the slug acme/tools, which the cache needs as its key.
    for (const char* step : {"init -q", "remote add origin git@github.com:acme/tools.git"})
      ASSERT_EQ(testing::run({"/bin/sh", "-c", "git -C \"$0\" " + std::string(step), repo.string()}).exit_code, 0);
  }
};

// Moves the clock through the life of a token: stored at 0 seconds, served at 59, replaced at 60,
// then met by a failure at 200.
TEST_F(CachedReading, ATokenIsServedForAMinuteAndAnErrorIsNeverStored) {
  World w;
  w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
  w.answers.emplace(kHead, runs(run("CI", "h1", "completed", "failure", "2026-02-28T10:00:00Z")));
  w.answers.emplace(kMain, runs(""));
  const auto t0 = w.now;
  auto first = main_ci_reading_cached(repo, w.seams());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"verdict":"red","workflow":"CI","sha":"h1"})");
  // A live reading's number of requests, the measure for telling a served token from a fresh read
  // further down.
  const auto live_calls = w.asked.size();
  // The kind of the fact names its directory under the cache place.
  const auto row = cache / "main-ci";
  ASSERT_TRUE(std::filesystem::is_directory(row));

  // Main went green meanwhile; the token still answers until it is a minute old.
  w.answers[kHead] = runs(run("CI", "h1", "completed", "success", "2026-02-28T11:00:00Z"));
  w.now = t0 + std::chrono::seconds(59);
  auto served = main_ci_reading_cached(repo, w.seams());
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, *first);
  // The unchanged request count shows that the answer came from the cache without touching GitHub.
  EXPECT_EQ(w.asked.size(), live_calls);
  // The limit is exclusive: a token exactly 60 seconds old is no longer served.
  w.now = t0 + std::chrono::seconds(60);
  auto reread = main_ci_reading_cached(repo, w.seams());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->dump(), R"({"verdict":"green"})");
  EXPECT_EQ(w.asked.size(), 2 * live_calls);

  // A failed reading is answered as it is and leaves the stored token alone.
  w.answers.erase(kBranch);
  // The last token was stored at 60 seconds, so it is 140 seconds old here and a live read is due,
  // which now fails at the branch.
  w.now = t0 + std::chrono::seconds(200);
  auto failed = main_ci_reading_cached(repo, w.seams());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "gh api failed: HTTP 404: Not Found");
  w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
  // Thirty seconds after the failure. Had the error been stored, it would still be young enough to
  // be served; a green reading shows that it was not.
  w.now = t0 + std::chrono::seconds(230);
  auto after = main_ci_reading_cached(repo, w.seams());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->dump(), R"({"verdict":"green"})");
}

// The directory is never made a git checkout, so there is no owner and repository to key a token
// by.
TEST_F(CachedReading, WithoutAnOriginSlugEveryCallReadsLiveAndNothingIsStored) {
  const auto plain = testing::tree() / "plain";
  std::filesystem::create_directories(plain);
  World w;
  w.answers.emplace(kBranch, std::string(R"({"commit":{"sha":"h1"}})"));
  w.answers.emplace(kHead, runs(""));
  w.answers.emplace(kMain, runs(""));
  for (int i = 0; i < 2; ++i) {
    auto r = main_ci_reading_cached(plain, w.seams());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"verdict":"pending"})");
  }
  // Two readings of three requests each: the branch, the head's runs and main's runs. An empty
  // first page calls for no second one.
  EXPECT_EQ(w.asked.size(), 6u);
  // SetUp creates the checkout but not the cache directory, so its existence would mean that
  // something had been stored.
  EXPECT_FALSE(std::filesystem::exists(cache));
}

}  // namespace
}  // namespace jiv::main_ci
