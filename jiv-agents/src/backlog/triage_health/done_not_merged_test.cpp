// The done-not-merged report against the GitHub model stand-in: the window,
// the listing per repository, every reason a state stays unknown, the forced
// closes of the journals, and the slug rules.
#include "backlog/triage_health/done_not_merged.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"

namespace jiv::backlog::triage_health {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;

// The table fixes the slug rules by example. With a full pull/<n> tail, the two segments before it
// are the slug, so team/sub/o/r/pull/9 gives o/r. Without that tail the last two segments after
// the host are taken, and a single segment gives the empty text.
TEST(RepoSlug, UrlForms) {
  struct Case {
    const char* url;
    const char* slug;
  } cases[] = {
      {"https://github.com/o/r/pull/12", "o/r"},
      {"https://github.com/o/r", "o/r"},
      {"https://github.com/o/r.git", "o/r"},
      {"https://github.com/o/r.git.git", "o/r"},
      {"https://github.com/o/r///", "o/r"},
      {"https://github.com/o/r.git/", "o/r.git"},  // the suffix goes before the slashes, so ".git/" stays
      {"  https://github.com/o/r/pull/3  ", "o/r"},
      {"github.com/o/r", "o/r"},
      {"https://github.com/o", ""},
      {"", ""},
      {"https://ghe.example/team/sub/o/r/pull/9", "o/r"},
      {"https://github.com/o/r/pull", "r/pull"},  // too short for a pull-request path
      {"o/r", ""},                                // the first segment is taken for the host
  };
  for (const auto& c : cases) EXPECT_EQ(repo_slug_from_url(c.url), c.slug) << c.url;
}

// Gives the tests a model GitHub whose state lives under fake_, and moves the process into a work
// directory inside the test tree. Tests build repositories through seed and repo_with_prs, put the
// model's variables in force with EnvScope, and then call the report on hand-made nodes.
class DoneNotMerged : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    // Taken before the change below, because the working directory belongs to the whole process
    // and TearDown has to put it back for the next test.
    was_ = fs::current_path();
    fs::create_directories(work());
    fs::current_path(work());
  }
  void TearDown() override { fs::current_path(was_); }
  static fs::path work() { return t::tree() / "work"; }
  // Runs the model's own command line with the given words as arguments. The words come in by
  // value, so putting the program in front leaves the caller's list alone. A failure is recorded
  // with its error text, but the test goes on.
  int seed(std::vector<std::string> words) {
    words.insert(words.begin(), t::fake_bin("fake-github").string());
    auto r = t::run(words, {t::github_model_env(fake_), "", std::nullopt, std::nullopt, 60000});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code;
  }
  // A repository with `n` pull requests, each from its own pushed branch.
  void repo_with_prs(const std::string& slug, int n) {
    seed({"repo", slug});
    // The slug holds a slash and would make a nested directory, so its hash names the clone, which
    // also keeps o/a and o/b apart.
    const fs::path co = t::tree() / ("co-" + std::to_string(std::hash<std::string>{}(slug)));
    seed({"clone", slug, co.string()});
    // Each branch starts from main and adds one file of its own name, so the pull requests do not
    // depend on each other. The tests count on the i-th one opened getting the number i.
    for (int i = 1; i <= n; ++i) {
      const std::string b = "b" + std::to_string(i);
      auto r = t::run({"/bin/sh", "-c",
                       "git checkout -q -b " + b + " main && echo " + b + " > " + b + " && git add " + b +
                           " && git commit -qm " + b + " && git push -q origin " + b},
                      {t::github_model_env(fake_), "", std::nullopt, co, 60000});
      // An ASSERT returns from this helper alone; the calling test carries on with the failure
      // recorded.
      ASSERT_EQ(r.exit_code, 0) << r.err;
      seed({"pr", "open", slug, "--head", b});
    }
  }
  // Counts the quoted word in the raw call log instead of parsing it. Stepping one past each hit
  // is what lets the search move on and end.
  std::size_t listings() {
    const std::string log = t::read_file(fake_ / "calls.jsonl");
    std::size_t n = 0;
    for (std::size_t p = 0; (p = log.find("\"list\"", p)) != std::string::npos; ++p) ++n;
    return n;
  }
  // Builds a closed node. An empty url leaves pr_url out altogether, which is how the tests reach
  // the reason for a missing URL.
  static Json node(const std::string& id, int64_t pr, const std::string& url, const std::string& at) {
    Json e = Json::object();
    e["id"] = id;
    e["title"] = "T " + id;
    e["status"] = "done";
    e["completed_at"] = at;
    e["pr_number"] = pr;
    if (!url.empty()) e["pr_url"] = url;
    return e;
  }
  static std::string url(const std::string& slug, int64_t n) {
    return "https://github.com/" + slug + "/pull/" + std::to_string(n);
  }
  // Flattens rows to id:reason for unknown nodes and id:pr_state for violations, such as n4:not in
  // gh window or n2:CLOSED, so that one comparison checks membership, order and cause.
  static std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (const Json& r : list) out.push_back(r["id"].get<std::string>() + (r.contains("reason") ? ":" + r["reason"].get<std::string>() : ":" + r["pr_state"].get<std::string>()));
    return out;
  }
  fs::path fake_, was_;
  // The report takes its time as an argument, so this fixed instant puts the start of the
  // seven-day window at 2025-12-25T00:00:00Z.
  static constexpr int64_t kReportNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  const std::string recent_ = "2025-12-31T12:00:00Z";
};

// In o/a, pull request 1 is merged, 2 is closed unmerged, and 3 and 4 stay open; the single one in
// o/b is open. The nodes below combine these states.
TEST_F(DoneNotMerged, StatesFromOneListingPerRepository) {
  repo_with_prs("o/a", 4);
  repo_with_prs("o/b", 1);
  seed({"pr", "merge", "o/a", "1"});
  seed({"pr", "close", "o/a", "2"});
  t::EnvScope env(t::github_model_env(fake_));
  Json extra = node("n5", 3, url("o/a", 3), recent_);
  extra["additional_prs"] = Json::parse(R"([{"number": 1, "url": "https://github.com/o/a/pull/1"}])");
  Json second_missing = node("n6", 4, url("o/a", 4), recent_);
  // Pull request 4 is open, yet the unlisted 99 makes the node unknown instead of a violation.
  // This entry also spells its number as pr_number, where the others use number.
  second_missing["additional_prs"] = Json::parse(R"([{"pr_number": 99, "url": "https://github.com/o/a/pull/99"}])");
  Json primary_wins = node("n7", 2, url("o/a", 2), recent_);
  primary_wins["additional_prs"] = Json::parse(R"([{"number": 1, "url": "https://github.com/o/b/pull/1"}])");
  triage::Entries entries{
      node("n1", 1, url("o/a", 1), recent_),  // merged: not reported
      node("n2", 2, url("o/a", 2), recent_),  // closed unmerged
      node("n3", 1, url("o/b", 1), recent_),  // open
      node("n4", 77, url("o/a", 77), recent_),  // beyond the listing
      extra,                                    // an additional merged PR clears the node
      second_missing,                           // the second reference decides the reason
      primary_wins,                             // the primary's state is the one reported
      node("n8", 5, "", recent_),               // no URL
  };
  const Json r = done_not_merged_report(entries, {}, kReportNow);
  EXPECT_EQ(ids(r["violations"]), (std::vector<std::string>{"n2:CLOSED", "n3:OPEN", "n7:CLOSED"}));
  EXPECT_EQ(ids(r["unknown"]), (std::vector<std::string>{"n4:not in gh window", "n6:not in gh window",
                                                         "n8:no pr_url to resolve the repo"}));
  // Comparing the dumped text pins the member order too, and shows that status and pr_url are not
  // carried into the row.
  EXPECT_EQ(r["violations"][0].dump(),
            R"({"id":"n2","title":"T n2","pr_number":2,"completed_at":"2025-12-31T12:00:00Z","pr_state":"CLOSED"})");
  // The nodes hold ten references with a URL, but these name two repositories, hence two listings.
  EXPECT_EQ(listings(), 2u) << "one listing per repository, not per pull request";
}

// None of these nodes has a URL, so whichever passes the window and number checks must turn up
// under unknown. That list therefore shows exactly what the filter let through.
TEST_F(DoneNotMerged, WindowAndEntryForms) {
  t::EnvScope env(t::github_model_env(fake_));
  // The number has to be a JSON integer: 12.0 and the text "12" both drop the node, while the
  // negative -4 is kept.
  Json fraction = node("f", 1, "", recent_);
  fraction["pr_number"] = 12.0;
  Json text = node("s", 1, "", recent_);
  text["pr_number"] = "12";
  Json undone = node("u", 1, "", recent_);
  undone["status"] = "ready";  // still examined: only the close stamp counts
  Json no_stamp = node("x", 1, "", recent_);
  no_stamp.erase("completed_at");
  triage::Entries entries{
      node("edge", 1, "", "2025-12-25T00:00:00.000Z"),     // exactly seven days back
      node("early", 1, "", "2025-12-24T23:59:59.999Z"),    // one millisecond earlier
      node("offset", 1, "", "2025-12-25T02:00:00+02:00"),  // the same instant as the edge
      node("future", 1, "", "2027-01-01T00:00:00Z"),
      node("neg", -4, "", recent_),
      node("bad", 1, "", "yesterday"),
      fraction, text, undone, no_stamp,
  };
  const Json r = done_not_merged_report(entries, {}, kReportNow);
  std::vector<std::string> got;
  for (const Json& u : r["unknown"]) got.push_back(u["id"]);
  EXPECT_EQ(got, (std::vector<std::string>{"edge", "offset", "future", "neg", "u"}));
  // The model logs its calls to this file, so its absence shows that not even the version probe
  // ran.
  EXPECT_FALSE(fs::exists(fake_ / "calls.jsonl")) << "no slug: gh is never run";
  EXPECT_EQ(done_not_merged_report({}, {}, kReportNow).dump(), R"({"violations":[],"unknown":[]})");
}

TEST_F(DoneNotMerged, ListingFailuresGiveTheirReasons) {
  repo_with_prs("o/a", 1);
  // The second node has no URL, so its reason must stay the same however gh fails.
  const triage::Entries entries{node("n1", 1, url("o/a", 1), recent_), node("n2", 3, "", recent_)};
  auto reasons = [&] {
    std::vector<std::string> out;
    // The two-second limit keeps the hanging case short. The report needs a name here, because a
    // loop over a member of a temporary would read it after its destruction.
    const Json report = done_not_merged_report(entries, {}, kReportNow, 2);
    for (const Json& u : report["unknown"]) out.push_back(u["reason"]);
    return out;
  };
  const std::vector<std::string> outage{"gh outage", "no pr_url to resolve the repo"};
  // The file name is the argument list of the listing, with the slash of the slug written as a
  // percent sign. If the report's gh arguments change, this name must change with them, or the
  // prepared answers are no longer found.
  const fs::path fixture = fake_ / "gh" / "pr list --state all --limit 200 --repo o%a --json number,state";
  struct Case {
    const char* why;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<std::string> out;  // a fixture answer for the listing
    std::vector<std::string> want;
  };
  // A JSON object parses but lists no pull request, so its node is outside the window; text that
  // does not parse counts as an outage.
  for (const Case& c : std::vector<Case>{
           {"unauthenticated: --version works, listings fail", {{"FAKE_GH_UNAUTHENTICATED", "1"}}, {}, outage},
           {"gh exits non-zero", {{"FAKE_GH_EXIT", "1"}}, {}, outage},
           {"gh not on PATH", {{"PATH", "/nonexistent"}}, {}, outage},
           {"text that is not JSON", {}, std::string("<html>"), outage},
           {"nothing at all", {}, std::string(""), outage},
           {"a JSON object", {}, std::string(R"({"number": 1, "state": "OPEN"})"),
            {"not in gh window", "no pr_url to resolve the repo"}},
           {"a hang past the limit", {{"FAKE_GH_HANG", "1"}}, {}, outage},
       }) {
    // Built anew for each case, so a variable set for one failure is not carried into the next.
    std::map<std::string, std::optional<std::string>> vars = t::github_model_env(fake_);
    for (const auto& [k, v] : c.env) vars[k] = v;
    t::EnvScope env(vars);
    // Without this removal the answer of an earlier case would still be there for the hang, which
    // must get none.
    fs::remove(fixture.string() + ".out");
    if (c.out) t::write_file(fixture.string() + ".out", *c.out);
    EXPECT_EQ(reasons(), c.want) << c.why;
  }
}

// Both pull requests stay open, so a node that is not exempt has to appear as a violation.
TEST_F(DoneNotMerged, ForcedClosesFromTheJournalsExempt) {
  repo_with_prs("o/a", 2);
  t::EnvScope env(t::github_model_env(fake_));
  const fs::path proj = t::tree() / "proj", other = t::tree() / "other";
  auto forced = [](const std::string& payload) {
    return R"({"ts":"2026-01-01T00:00:00Z","type":"backlog_done_forced","source":"backlog","data":)" + payload + "}";
  };
  // The lines mix the accepted forms with a carriage return and a line that is not JSON, neither
  // of which may stop the reading of the lines after it.
  t::write_file(proj / ".jiv" / "events.jsonl",
                forced(R"({"node_id":"a"})") + "\n" + forced(R"({"node_id":"b","pr_number":7})") + "\n" +
                    forced(R"({"node_id":"c","pr_number":2})") + "\r\nnot json backlog_done_forced\n" +
                    R"({"ts":"2026-01-01T00:00:00Z","type":"other","note":"backlog_done_forced","node_id":"d","source":"backlog","data":{}})" + "\n");
  // The store holds what the emitter journaled; the extra root's journal counts too.
  auto stored = event_store::append_envelope(other / ".jiv" / "events.jsonl", forced(R"({"node_id":"e"})"));
  ASSERT_TRUE(stored) << stored.error().message();
  // Sets the working directory that ties a node to the journal of its project.
  auto at = [&](Json e, const fs::path& cwd) {
    e["cwd"] = cwd.string();
    return e;
  };
  Json not_text = at(node("f", 1, url("o/a", 1), recent_), proj);
  not_text["_resolved_cwd"] = 5;  // present but not text: no journal, even with a text cwd
  Json not_text_other = at(node("a2", 1, url("o/a", 1), recent_), t::tree() / "none");
  not_text_other["id"] = "a";
  const triage::Entries entries{
      at(node("a", 1, url("o/a", 1), recent_), proj),  // forced without a number
      at(node("b", 1, url("o/a", 1), recent_), proj),  // forced for PR 7 only
      at(node("c", 2, url("o/a", 2), recent_), proj),  // forced for its own PR
      at(node("d", 1, url("o/a", 1), recent_), proj),  // another type naming the close, node id at the top
      node("e", 1, url("o/a", 1), recent_),              // from the extra root's store
      not_text,
  };
  const Json r = done_not_merged_report(entries, {other}, kReportNow);
  std::vector<std::string> got;
  for (const Json& v : r["violations"]) got.push_back(v["id"]);
  // Node b stays because its forced close names pull request 7 and not 1. Node d is exempt
  // although its event has another type, since the line mentions the close and has the node id at
  // its top level.
  EXPECT_EQ(got, (std::vector<std::string>{"b", "f"}));
}

}  // namespace
}  // namespace jiv::backlog::triage_health
