#include "tracker/github/github_tracker.h"

#include <stdlib.h>

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"
#include "tracker/core/testing/stand_in_path.h"

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::json_text::compact_dumps;
using jiv::tracker::Candidate;
using jiv::tracker::GitHubTracker;
using jiv::tracker::Json;
using jiv::tracker::RealGh;
using jiv::tracker::State;
using jiv::tracker::TrackerError;

// Runs the tracker against the gh stand-in, found first on PATH, with its
// state and logs under the test's tree.
class GitHubBackend : public ::testing::Test {
 protected:
  // Must stay declared before stand_ins_, which is initialised from it; members are built in the
  // order of declaration.
  const fs::path fake_ = t::tree() / "fake";
  jiv::tracker::testing::StandInPath stand_ins_{fake_};

  // Runs the seeding program as its own process; `words` are its arguments without the program
  // name. A failing ASSERT here leaves only this helper, and the calling test goes on, marked as
  // failed.
  void seed(std::vector<std::string> words) {
    words.insert(words.begin(), t::fake_bin("fake-github").string());
    t::RunOptions o;
    o.env["JIV_FAKE_DIR"] = fake_.string();
    auto r = t::run(words, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The argument lists gh was run with, in order.
  std::vector<std::vector<std::string>> gh_calls() {
    // The log holds one JSON record per line. With no call logged the list is empty, which is how
    // tests show that gh was not run.
    std::vector<std::vector<std::string>> out;
    std::istringstream in(t::read_file(fake_ / "calls.jsonl"));
    for (std::string line; std::getline(in, line);) {
      auto rec = Json::parse(line);
      auto argv = rec.at("argv").get<std::vector<std::string>>();
      // The first element is the program itself; dropping it leaves what the tracker passed to the
      // runner.
      argv.erase(argv.begin());
      out.push_back(argv);
    }
    return out;
  }
  // Uses RealGh on purpose, so the lookup on PATH and the handling of exit codes are part of each
  // test.
  static GitHubTracker tracker(std::optional<std::string> repo) {
    return GitHubTracker(std::move(repo), std::make_unique<RealGh>());
  }
  static std::string listed(const std::vector<Candidate>& list) {
    Json out = Json::array();
    for (const auto& c : list) out.push_back(candidate_json(c));
    return compact_dumps(out);
  }

};

TEST_F(GitHubBackend, ArgumentListsAndCandidates) {
  // Numbers follow the order of opening: "Old" becomes #1 and "Fix login" #2. Then #1 is closed,
  // which leaves one issue for each listing.
  seed({"issue", "open", "acme/app", "--title", "Old", "--body", "b", "--created", "2024-04-01T00:00:00Z"});
  seed({"issue", "open", "acme/app", "--title", "Fix login", "--body", "steps", "--created", "2024-04-02T00:00:00Z"});
  seed({"issue", "close", "acme/app", "1", "--at", "2024-05-01T00:00:00Z"});
  // Fourteen days before this instant is 2024-05-01T03:00:00Z, three hours after #1 was closed. It
  // is still listed, because the search goes by date.
  jiv::time_text::testing::FixedClock clock(*jiv::time_text::parse_rfc3339("2024-05-15T03:00:00Z"));
  const auto gh = tracker("acme/app");

  ASSERT_OK_AND_ASSIGN(auto open, gh.list_open());
  EXPECT_EQ(listed(open),
            R"([{"id":"acme/app#2","title":"Fix login","state":"open","parent":null,"blocked_by":[],"details":"steps",)"
            R"("url":"https://github.com/acme/app/issues/2","size":null,"priority":"p2","rank":null,)"
            R"("created_at":"2024-04-02T00:00:00Z","closed_at":null}])");
  ASSERT_OK_AND_ASSIGN(auto closed, gh.list_closed_since(14));
  EXPECT_EQ(listed(closed),
            R"([{"id":"acme/app#1","title":"Old","state":"closed","parent":null,"blocked_by":[],"details":"b",)"
            R"("url":"https://github.com/acme/app/issues/1","size":null,"priority":"p2","rank":null,)"
            R"("created_at":"2024-04-01T00:00:00Z","closed_at":"2024-05-01T00:00:00Z"}])");
  // The leading zeros stay in the node's id, while the url and the logged call further down show
  // that issue 2 was asked for.
  ASSERT_OK_AND_ASSIGN(auto node, gh.read("acme/app#0002"));
  EXPECT_EQ(compact_dumps(node_json(node)),
            R"({"id":"acme/app#0002","title":"Fix login","state":"open","parent":null,"blocked_by":[],)"
            R"("details":"steps","url":"https://github.com/acme/app/issues/2","size":null})");
  ASSERT_OK(gh.close("acme/app#2"));
  ASSERT_OK_AND_ASSIGN(auto after, gh.read("acme/app#2"));
  EXPECT_EQ(after.state, State::closed);

  using Args = std::vector<std::string>;
  // Compares the whole log, so an additional or reordered call fails as well. The seeding commands
  // are not in it.
  EXPECT_EQ(gh_calls(),
            (std::vector<Args>{
                {"issue", "list", "-R", "acme/app", "--state", "open", "--json", "number,title,state,createdAt,body,url",
                 "--limit", "1000"},
                {"issue", "list", "-R", "acme/app", "--state", "closed", "--search", "closed:>=2024-05-01", "--json",
                 "number,title,state,createdAt,closedAt,body,url", "--limit", "200"},
                {"issue", "view", "2", "-R", "acme/app", "--json", "title,state,body,url"},
                {"issue", "close", "2", "-R", "acme/app"},
                {"issue", "view", "2", "-R", "acme/app", "--json", "title,state,body,url"},
            }));
}

TEST_F(GitHubBackend, ListingShapesFromGh) {
  // Spells out the arguments list_open passes, joined by blanks, because the prepared answers are
  // tied to a command line. A change to those arguments has to be repeated here.
  const std::string open_words = "issue list -R acme/app --state open --json number,title,state,createdAt,body,url --limit 1000";
  const auto gh = tracker("acme/app");
  struct Case {
    const char* name;
    const char* out;
    const char* ids_states;
  };
  // The first row holds three issues: one without a number, one whose number is too large for 64
  // bits, and one without a state. The first two become "#0" and the third counts as closed. The
  // other rows print no array and give no candidates.
  const Case cases[] = {
      {"state in any ASCII case, a missing or huge number", R"([{"state":"Open"},{"number":99999999999999999999,"state":"OPEN"},{"number":7}])",
       "acme/app#0 open,acme/app#0 open,acme/app#7 closed,"},
      {"nothing printed", "", ""},
      {"only blanks", " \n", ""},
      {"an object, not a list", R"({"number":1})", ""},
      {"null", "null", ""},
  };
  for (const auto& c : cases) {
    // Each round replaces the answer for the same command, so one tracker serves all the cases.
    t::gh_answer(fake_, open_words, c.out);
    ASSERT_OK_AND_ASSIGN(auto open, gh.list_open());
    std::string got;
    for (const auto& cand : open)
      got += cand.node.id + " " + std::string(jiv::tracker::state_text(cand.node.state)) + ",";
    EXPECT_EQ(got, c.ids_states) << c.name;
  }
  // The closed listing's items are closed whatever state gh prints.
  jiv::time_text::testing::FixedClock clock(*jiv::time_text::parse_rfc3339("2024-05-15T00:00:00Z"));
  // The clock stands at midnight here, so 14 days back is exactly 2024-05-01, the date in this
  // command.
  t::gh_answer(fake_,
               "issue list -R acme/app --state closed --search closed:>=2024-05-01 --json "
               "number,title,state,createdAt,closedAt,body,url --limit 200",
               R"([{"number":3,"state":"OPEN","closedAt":5}])");
  ASSERT_OK_AND_ASSIGN(auto closed, gh.list_closed_since(14));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].node.state, State::closed);
  // closedAt was the number 5, not a string, and is dropped without spoiling the item.
  EXPECT_EQ(closed[0].closed_at, std::nullopt);
}

TEST_F(GitHubBackend, ReadOfAnswersThatAreNotObjects) {
  const auto gh = tracker(std::nullopt);
  // Blank output is parsed as null and "[1]" as an array. Neither is an object, so the node keeps
  // just its id and the closed state.
  for (const char* out : {"", "[1]"}) {
    t::gh_answer(fake_, "issue view 5 -R acme/app --json title,state,body,url", out);
    ASSERT_OK_AND_ASSIGN(auto node, gh.read("acme/app#5"));
    EXPECT_EQ(compact_dumps(node_json(node)),
              R"({"id":"acme/app#5","title":null,"state":"closed","parent":null,"blocked_by":[],"details":null,)"
              R"("url":null,"size":null})")
        << out;
  }
}

TEST_F(GitHubBackend, ReadAndCloseNeedNoRepositorySetting) {
  seed({"issue", "open", "acme/app", "--title", "T"});
  const auto gh = tracker(std::nullopt);
  ASSERT_OK_AND_ASSIGN(auto node, gh.read("acme/app#1"));
  EXPECT_EQ(node.title, "T");
  ASSERT_OK(gh.close("acme/app#1"));
  // A 20-digit number does not fit: gh is asked for issue 0, which GitHub does not have.
  auto huge = gh.read("acme/app#12345678901234567890");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, TrackerError::Kind::NotFound);
  // The message names the id as the caller wrote it, although gh was asked for issue 0.
  EXPECT_EQ(huge.error().message(), "not found: acme/app#12345678901234567890");
  EXPECT_EQ(gh_calls().back(), (std::vector<std::string>{"issue", "view", "0", "-R", "acme/app", "--json", "title,state,body,url"}));
  auto gone = gh.close("acme/app#9");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, TrackerError::Kind::NotFound);
  // The repository comes from the id, so asking for one that was not seeded ends as NotFound and
  // not as a complaint about the setting.
  auto no_repo = gh.read("other/repo#1");
  EXPECT_EQ(no_repo.error().kind, TrackerError::Kind::NotFound);
}

TEST_F(GitHubBackend, WithoutARepositoryListingsAreEmpty) {
  {
    const auto gh = tracker(std::nullopt);
    std::vector<Candidate> open, closed;
    // Both listings run under one capture, so the exact comparison of stderr below also shows that
    // list_closed_since adds no note of its own.
    auto io = t::captured_stdio([&] {
      open = gh.list_open().value();
      closed = gh.list_closed_since(14).value();
      return 0;
    });
    EXPECT_TRUE(open.empty());
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(io.err,
              "jiv tracker: github backend has no JIV_TRACKER_GITHUB_REPO scope; list_open returns nothing. Set it to "
              "enumerate issues.\n");
  }
  // Without a repository the listings return before any process is started.
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(GitHubBackend, FromEnvTakesTheRepositoryUntrimmedUnlessBlank) {
  seed({"issue", "open", "acme/app", "--title", "T"});
  setenv("JIV_TRACKER_GITHUB_REPO", "   ", 1);
  auto blank = GitHubTracker::from_env();
  // The number of issues is passed out as the captured code, so a code of 0 means an empty
  // listing.
  auto io = t::captured_stdio([&] { return static_cast<int>(blank->list_open().value().size()); });
  EXPECT_EQ(io.code, 0);
  EXPECT_NE(io.err.find("no JIV_TRACKER_GITHUB_REPO scope"), std::string::npos);
  // One leading blank is enough to be refused: the value is not trimmed, and a blank does not fit
  // the owner/repo pattern.
  setenv("JIV_TRACKER_GITHUB_REPO", " acme/app", 1);
  auto padded = GitHubTracker::from_env()->list_open();
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().message(), R"(JIV_TRACKER_GITHUB_REPO is not owner/repo: " acme/app")");
  setenv("JIV_TRACKER_GITHUB_REPO", "acme/app", 1);
  ASSERT_OK_AND_ASSIGN(auto open, GitHubTracker::from_env()->list_open());
  EXPECT_EQ(open.size(), 1u);
  // The environment belongs to the whole process, so the setting is removed for the tests that
  // follow.
  unsetenv("JIV_TRACKER_GITHUB_REPO");
}

TEST_F(GitHubBackend, ARepositoryThatIsNotOwnerRepoIsRefusedBeforeGhRuns) {
  // "--web" and "acme" lack the slash, "acme/app/x" has one too many, and '#' and the blank are
  // outside the characters a name may hold. "--web" is the case that gh could take for an option.
  for (const char* repo : {"--web", "acme", "acme/app/x", "acme/app#1", "ac me/app"}) {
    const auto gh = tracker(repo);
    auto open = gh.list_open();
    ASSERT_FALSE(open) << repo;
    EXPECT_EQ(open.error().kind, TrackerError::Kind::Invalid);
    EXPECT_EQ(open.error().message(), std::string("JIV_TRACKER_GITHUB_REPO is not owner/repo: \"") + repo + "\"");
    auto closed = gh.list_closed_since(14);
    ASSERT_FALSE(closed) << repo;
    EXPECT_EQ(closed.error().message(), open.error().message());
  }
  EXPECT_TRUE(gh_calls().empty());
}

TEST_F(GitHubBackend, GhFailures) {
  const std::string list_args = "issue list -R acme/app --state open --json number,title,state,createdAt,body,url --limit 1000";
  // The last member of each row is the start of the expected message, not all of it, since the
  // rest can be the argument list or the parser's own words. An exit code of 137 and a death by
  // signal are both reported as a timeout.
  const jiv::tracker::testing::KnobCase cases[] = {
      {"exit 137", {{"FAKE_GH_EXIT", "137"}}, "gh failed for acme/app: gh timed out: gh "},
      {"killed by a signal", {{"FAKE_GH_CRASH", "1"}}, "gh failed for acme/app: gh timed out: gh "},
      {"not JSON", {{"FAKE_GH_GARBAGE", "<html>"}}, "gh returned non-JSON for acme/app: "},
      {"a failing listing", {{"FAKE_GH_EXIT", "1"}, {"FAKE_GH_STDERR", "  HTTP 502: bad gateway\n"}},
       "gh issue list failed for acme/app: HTTP 502: bad gateway"},
  };
  const auto gh = tracker("acme/app");
  for (const auto& c : cases) {
    stand_ins_.set_knobs(c.knobs);
    auto open = gh.list_open();
    ASSERT_FALSE(open) << c.name;
    EXPECT_EQ(open.error().kind, TrackerError::Kind::Backend) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(open.error().message().rfind(c.want, 0), 0u) << c.name << ": " << open.error().message();
  }
  stand_ins_.set_knobs({{"FAKE_GH_EXIT", "137"}});
  // Checks the full text once: the timeout message ends with the complete argument list.
  EXPECT_EQ(gh.list_open().error().message(), "gh failed for acme/app: gh timed out: gh " + list_args);
  // "HTTP 500" has none of the words that mean a missing issue, so read and close report Backend
  // errors. The newline at its end is trimmed from the message.
  stand_ins_.set_knobs({{"FAKE_GH_EXIT", "1"}, {"FAKE_GH_STDERR", "HTTP 500\n"}});
  EXPECT_EQ(gh.read("acme/app#1").error().message(), "gh issue view failed for acme/app#1: HTTP 500");
  EXPECT_EQ(gh.close("acme/app#1").error().message(), "gh issue close failed for acme/app#1: HTTP 500");
  // The knobs are cleared first, so that the failures below come from the missing program alone.
  stand_ins_.set_knobs({});
  // No gh on PATH at all.
  stand_ins_.empty_path();
  EXPECT_EQ(gh.list_open().error().message(),
            "gh failed for acme/app: gh binary not found on PATH; install GitHub CLI to use the github tracker backend");
  EXPECT_EQ(gh.read("acme/app#1").error().message(),
            "gh failed for acme/app#1: gh binary not found on PATH; install GitHub CLI to use the github tracker backend");
}

TEST_F(GitHubBackend, AWindowBeyondTheClocksRangeIsRefused) {
  const auto gh = tracker("acme/app");
  // The largest 32-bit value is some 11.7 million years of days. The window is refused before a
  // search date is formed, as the empty log confirms.
  auto closed = gh.list_closed_since(std::numeric_limits<std::uint32_t>::max());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrackerError::Kind::Backend);
  EXPECT_EQ(closed.error().message(), "closed window out of range: 4294967295 days");
  EXPECT_TRUE(gh_calls().empty());
}

TEST(GitHubIds, ParsedOrRefused) {
  struct Case {
    const char* id;
    const char* owner;  ///< null: refused
    const char* repo;
    std::int64_t number;
  };
  // Leading zeros fall away, so "#0042" gives 42, and twenty digits do not fit 64 bits and give 0.
  // The row ending in a newline shows that the pattern's end does not overlook a final line break.
  const Case cases[] = {
      {"acme/app#42", "acme", "app", 42},
      {"a.b-c_d/x.y#0042", "a.b-c_d", "x.y", 42},
      {"acme/app#12345678901234567890", "acme", "app", 0},
      {"ac me/app#1", nullptr, nullptr, 0},
      {"acme/app#x1", nullptr, nullptr, 0},
      {"acme/app", nullptr, nullptr, 0},
      {"acme/app#1\n", nullptr, nullptr, 0},
      {"acme/app/x#1", nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    auto got = jiv::tracker::parse_github_id(c.id);
    if (!c.owner) {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().kind, TrackerError::Kind::Backend);
      // A refused id has no parts, so the checks after this point must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.id;
    EXPECT_EQ(got->owner, c.owner);
    EXPECT_EQ(got->repo, c.repo);
    EXPECT_EQ(got->number, c.number) << c.id;
  }
  // Quoting turns the newline into a visible \n and escapes inner quotes, which keeps the message
  // on one line.
  EXPECT_EQ(jiv::tracker::parse_github_id("acme/app#1\n").error().message(),
            R"(not a GitHub issue id: "acme/app#1\n" (expected owner/repo#N))");
  EXPECT_EQ(jiv::tracker::parse_github_id("say \"hi\"").error().message(),
            R"(not a GitHub issue id: "say \"hi\"" (expected owner/repo#N))");
}

TEST(GitHubGhText, NotFoundWordsInAnyCase) {
  struct Case {
    const char* err;
    bool missing;
  };
  const Case cases[] = {
      {"GraphQL: Could not resolve to an issue or pull request with the number of 9.", true},
      {"HTTP 404: NOT FOUND", true},
      {"No Issue matches", true},
      {"could not RESOLVE host", true},
      {"HTTP 502: bad gateway", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(jiv::tracker::not_found_stderr(c.err), c.missing) << c.err;
  // An unfinished object fails to parse. Only the start of the message is compared, because the
  // rest is the JSON parser's wording.
  auto bad = jiv::tracker::loads("{", "acme/app");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("gh returned non-JSON for acme/app: ", 0), 0u);
  // Tabs and newlines count as blank too, so the result is JSON null and not an error.
  ASSERT_OK_AND_ASSIGN(Json blank, jiv::tracker::loads(" \t\n", "acme/app"));
  EXPECT_TRUE(blank.is_null());
}
