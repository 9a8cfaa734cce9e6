// The gate-escape check of a merged close: the latest review coverage over the
// record's journal and the global one, the required review bots read through
// the GitHub model, and the escape handed to the jiv stand-in.
#include <gtest/gtest.h>

#include <sstream>

#include "backlog/reconcile/drift_emit.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"

namespace jiv::backlog::drift_emit {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// A login ending in "[bot]" matches when a wanted name occurs in the part before that suffix, so
// "checker" matches "Docs-Checker[bot]". The search runs one way only: "checker[bot]" does not
// satisfy "docs-checker". "[bot]" alone leaves nothing before the suffix, so not even the name
// "bot" matches it. An empty list of names matches nobody.
TEST(ReviewerMatches, BotsMatchByPartOfTheirNamePeopleOnlyWhole) {
  struct Case {
    const char* login;
    std::vector<std::string> names;
    bool want;
  } cases[] = {
      {"Docs-Checker[bot]", {"docs-checker"}, true},
      {"Docs-Checker[bot]", {"checker"}, true},
      {"docs-checker[BOT]", {"Docs-Checker"}, true},
      {"docs-checker-fan", {"docs-checker"}, false},
      {"a-docs-checker", {"checker"}, false},
      {"Docs-Checker", {"docs-checker"}, true},
      {"alice", {"zeta", "ALICE"}, true},
      {"renovate[bot]", {"dependabot"}, false},
      {"[bot]", {"bot"}, false},
      {"checker[bot]", {"docs-checker"}, false},
      {"someone", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(reviewer_matches(c.login, c.names), c.want) << c.login;
}

// Journals with review_coverage lines, written as their producers write them.
class Coverage : public ::testing::Test {
 protected:
  // HOME is replaced for the life of the fixture, because the global journal is looked up under
  // it. home_ has to be set before env_ takes its value, and both parent directories must exist
  // before line() writes into them.
  void SetUp() override {
    home_ = t::tree() / "home";
    env_.emplace(std::map<std::string, std::optional<std::string>>{{"HOME", home_.string()}});
    record_ = t::tree() / "space" / "events.jsonl";
    global_ = home_ / ".jiv" / "events.jsonl";
    fs::create_directories(record_.parent_path());
    fs::create_directories(global_.parent_path());
  }
  // Appends by reading the whole journal and writing it back with one more line. Tests call this
  // on journals that do not exist yet, so it relies on read_file giving empty text for a missing
  // file.
  static void line(const fs::path& journal, const Json& envelope) {
    std::string text = t::read_file(journal);
    t::write_file(journal, text + json_text::compact_dumps(envelope, false) + "\n");
  }
  // Builds one envelope. pr is a Json value so that a test can pass "7" or 7.0 as well as 7; a
  // missing ts, repo or coverage leaves its key out altogether rather than writing null.
  static Json cov(std::optional<std::string> ts, Json pr, const char* coverage, const char* repo = nullptr) {
    Json data = Json::object();
    data["pr"] = std::move(pr);
    if (repo) data["repo"] = repo;
    if (coverage) data["coverage"] = coverage;
    Json e = Json::object();
    if (ts) e["ts"] = *ts;
    e["type"] = "review_coverage";
    e["data"] = data;
    return e;
  }
  // Flattens a result into one comparable string, such as "T1 covered". No result gives "none",
  // and a coverage that is absent or not a string shows as "-".
  static std::string verdict(const std::optional<CoverageRecord>& r) {
    if (!r) return "none";
    auto it = r->data.find("coverage");
    return r->ts + " " + (it != r->data.end() && it->is_string() ? it->get<std::string>() : "-");
  }

  fs::path home_, record_, global_;
  std::optional<t::EnvScope> env_;
};

// Two lines share the stamp 00:00:02, and the one further down the file, "uncovered", has to win.
// The "unknown" line comes after both but is stamped a second earlier, which shows that the stamp
// decides before the position does.
TEST_F(Coverage, OneJournalsLatestLineAndWhatNeverMatches) {
  line(record_, cov("2026-01-01T00:00:02Z", 7, "covered"));
  line(record_, cov("2026-01-01T00:00:02Z", 7, "uncovered"));
  line(record_, cov("2026-01-01T00:00:01Z", 7, "unknown"));
  line(record_, cov(std::nullopt, 7, "covered"));
  // These three carry the newest stamp, 00:00:09, so any of them would win if it matched. The
  // string "7", the floating 7.0 and the number 8 must all fail to match the integer 7.
  line(record_, cov("2026-01-01T00:00:09Z", "7", "covered"));
  line(record_, cov("2026-01-01T00:00:09Z", 7.0, "covered"));
  line(record_, cov("2026-01-01T00:00:09Z", 8, "covered"));
  // A line cut off in the middle of its JSON has to be skipped without losing the good lines
  // before it.
  t::write_file(record_, t::read_file(record_) + "{\"type\":\"review_coverage\",\"data\":{\"pr\":7\n");
  EXPECT_EQ(verdict(scan_coverage_log(record_, 7, std::nullopt)), "2026-01-01T00:00:02Z uncovered")
      << "the later of two equal stamps; a missing stamp is older than any";
  EXPECT_EQ(verdict(scan_coverage_log(record_, 9, std::nullopt)), "none");
  EXPECT_EQ(verdict(scan_coverage_log(t::tree() / "missing.jsonl", 7, std::nullopt)), "none");
}

// Writes through the event emitter instead of appending text, so the scan has to find an event
// where the emitter put it. The data passed in holds no stamp; the non-empty ts checked at the end
// has to come from the envelope.
TEST_F(Coverage, TheStoresRowsCountAsMuchAsTheFilesLines) {
  events::EventEmitter emitter(record_, "target");
  Json data = Json::object();
  data["pr"] = 7;
  data["coverage"] = "uncovered";
  data["verdicts"] = Json::array();
  data["head_sha"] = "abc";
  ASSERT_TRUE(emitter.emit_fields("review_coverage", data));
  const auto got = scan_coverage_log(record_, 7, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data["coverage"], "uncovered");
  EXPECT_FALSE(got->ts.empty());
}

// The origin is spelled O/R over ssh while the global lines say github.com/o/r, so the cases pass
// only if the repository identity is brought to that lower-case form before it is compared.
TEST_F(Coverage, TheTwoJournalsFoldAndTheGlobalOneIsFilteredByRepository) {
  const fs::path repo = t::tree() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(t::run({"/bin/sh", "-c", "git init -q && git remote add origin git@github.com:O/R.git"},
                   {{}, "", std::nullopt, repo, 60000})
                .exit_code,
            0);
  // repo_dir picks the filter for the global journal. The checkout admits only lines of
  // github.com/o/r, so the later T2 line of o/other loses to T1; a directory without an identity
  // admits every repository, and the same T2 line wins.
  struct Case {
    const char* what;
    std::vector<Json> record, global;
    bool home_set;
    std::optional<fs::path> repo_dir;
    std::string want;
  } cases[] = {
      {"a tie: the warning wins", {cov("T1", 7, "covered")}, {cov("T1", 7, "uncovered", "github.com/o/r")}, true, repo,
       "T1 uncovered"},
      {"a tie of two covered: the record stays", {cov("T1", 7, "covered", "a")}, {cov("T1", 7, "covered", "github.com/o/r")},
       true, repo, "T1 covered"},
      {"a tie the other way: the record's warning stays", {cov("T1", 7, "unknown")}, {cov("T1", 7, "covered", "github.com/o/r")},
       true, repo, "T1 unknown"},
      {"the later global line", {cov("T1", 7, "covered")}, {cov("T2", 7, "uncovered", "github.com/o/r")}, true, repo,
       "T2 uncovered"},
      {"another repository's line", {cov("T1", 7, "covered")}, {cov("T2", 7, "uncovered", "github.com/o/other")}, true,
       repo, "T1 covered"},
      {"no identity: every repository", {cov("T1", 7, "covered")}, {cov("T2", 7, "uncovered", "github.com/o/other")}, true,
       t::tree() / "not-a-repo", "T2 uncovered"},
      {"HOME unset", {cov("T1", 7, "covered")}, {cov("T2", 7, "uncovered")}, false, std::nullopt, "T1 covered"},
      {"only the global journal", {}, {cov("T3", 7, "covered", "github.com/o/r")}, true, repo, "T3 covered"},
  };
  for (const auto& c : cases) {
    // Both journals are removed first, since line() appends and the lines of the previous case
    // would otherwise take part in this one.
    fs::remove(record_);
    fs::remove(global_);
    for (const auto& e : c.record) line(record_, e);
    for (const auto& e : c.global) line(global_, e);
    // Declared inside the loop so that HOME is unset for one case only. The case after it reads
    // the global journal and needs HOME back.
    std::optional<t::EnvScope> unset;
    if (!c.home_set) unset.emplace(std::map<std::string, std::optional<std::string>>{{"HOME", std::nullopt}});
    EXPECT_EQ(verdict(latest_review_coverage(record_, 7, c.repo_dir)), c.want) << c.what;
  }
}

// Merged records of o/r against the GitHub model and the jiv stand-in.
class GateEscape : public ::testing::Test {
 protected:
  // The environment is set before the first seed call because the child programs inherit it. The
  // remaining order is fixed too: the repository must exist before it is cloned, and branch b must
  // be pushed before a pull request can be opened from it. That pull request is number 1, the one
  // the tests use.
  void SetUp() override {
    fake_ = t::tree() / "fake";
    fs::create_directories(fake_);
    auto vars = t::github_model_env(fake_);
    vars["JIV_BIN"] = t::fake_bin("jiv").string();
    vars["HOME"] = (t::tree() / "home").string();
    env_.emplace(std::move(vars));
    seed({"repo", "o/r"});
    co_ = t::tree() / "co";
    seed({"clone", "o/r", co_.string()});
    auto r = t::run({"/bin/sh", "-c", "git checkout -q -b b && echo x > f && git add f && git commit -qm w && git push -q origin b"},
                    {{}, "", std::nullopt, co_, 60000});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    seed({"pr", "open", "o/r", "--head", "b"});
    seed({"pr", "merge", "o/r", "1"});
  }
  void seed(std::vector<std::string> words) {
    words.insert(words.begin(), t::fake_bin("fake-github").string());
    auto r = t::run(words);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The merged pull request 1 as the scan would report it. cwd points at the clone, which is how
  // the code under test arrives at the journal that coverage() writes.
  drift_scan::MergeDriftRecord record(const std::string& id = "ab-00000001") const {
    drift_scan::MergeDriftRecord r;
    r.node_id = id;
    r.pr_number = 1;
    r.pr_url = "https://github.com/o/r/pull/1";
    r.state = "MERGED";
    r.cwd = co_.string();
    return r;
  }
  // Appends one line with a fixed stamp to the clone's journal. Two calls in one test would
  // therefore tie, and the second would win.
  void coverage(const Json& data) {
    const fs::path journal = paths::events_path(co_);
    Json e = Json::object();
    e["ts"] = "2026-01-01T00:00:00Z";
    e["type"] = "review_coverage";
    e["data"] = data;
    t::write_file(journal, t::read_file(journal) + json_text::compact_dumps(e, false) + "\n");
  }
  std::vector<Json> calls(const std::string& program) const {
    std::vector<Json> out;
    std::istringstream in(t::read_file(fake_ / "calls.jsonl"));
    for (std::string l; std::getline(in, l);)
      if (auto j = json_text::parse(l); j && (*j)["program"] == program) out.push_back((*j)["argv"]);
    return out;
  }
  // The complete argument list expected of the child. It is compared as an array, so the order of
  // the options matters as much as their values.
  Json escape(const char* reason, const std::string& detail) const {
    return Json::array({"doctor", "event", "gate-escape", reason, "--pr-number", "1", "--detail", detail, "--events",
                        paths::events_path(co_).string(), "--node", "ab-00000001"});
  }

  fs::path fake_, co_;
  std::optional<t::EnvScope> env_;
};

// The message is built from whatever the data holds. A missing reviewed_count reads as 0, a null
// one as "unknown", and the string "3" keeps its JSON quotes. A coverage that is missing or not a
// string, such as 3, counts as "unknown".
TEST_F(GateEscape, CoverageOtherThanCoveredIsAZeroCoverageEscapeWithoutAskingGithub) {
  struct Case {
    Json data;
    std::string detail;
  } cases[] = {
      {{{"pr", 1}, {"coverage", "uncovered"}, {"reviewed_count", 0}},
       "merged with uncovered review coverage (0 reviewed) - nothing reviewed this diff"},
      {{{"pr", 1}}, "merged with unknown review coverage (0 reviewed) - nothing reviewed this diff"},
      {{{"pr", 1}, {"coverage", "unknown"}, {"reviewed_count", nullptr}},
       "merged with unknown review coverage (unknown reviewed) - nothing reviewed this diff"},
      {{{"pr", 1}, {"coverage", 3}, {"reviewed_count", "3"}},
       "merged with unknown review coverage (\"3\" reviewed) - nothing reviewed this diff"},
  };
  for (const auto& c : cases) {
    // The journal and the call log both start empty for each case. Otherwise an earlier coverage
    // line or child call would be counted again and the one-element comparison below would fail.
    fs::remove(paths::events_path(co_));
    fs::remove(fake_ / "calls.jsonl");
    coverage(c.data);
    EXPECT_EQ(emit_gate_escape_for_record(record(), {"docs-checker"}), paths::events_path(co_)) << c.detail;
    EXPECT_EQ(calls("jiv"), std::vector<Json>{escape("zero-coverage", c.detail)});
    EXPECT_TRUE(calls("gh").empty()) << "the bot check does not run after a zero-coverage escape";
  }
}

// The coverage is "covered", so the first check passes and the bot check gets its turn. Of the two
// reviewers only "Docs-Checker[bot]" is a bot; "lint-bot-fan" lacks the suffix and so does not
// stand in for "lint-bot".
TEST_F(GateEscape, RequiredBotsThatNeverReviewed) {
  seed({"pr", "review", "o/r", "1", "Docs-Checker[bot]", "--state", "APPROVED"});
  seed({"pr", "review", "o/r", "1", "lint-bot-fan"});
  coverage({{"pr", 1}, {"coverage", "covered"}});
  // Missing names are joined in byte order, where "A" comes before "z": zeta and Alpha are
  // reported as "Alpha, zeta". Lists that are empty or hold only blanks need no answer, so GitHub
  // must not be asked.
  struct Case {
    const char* what;
    std::vector<std::string> bots;
    std::optional<std::string> missing;  // none: no escape
    bool asks_github;
  } cases[] = {
      {"every bot reviewed", {"docs-checker", "checker"}, std::nullopt, true},
      {"a person containing a bot's name", {"lint-bot", "docs-checker"}, "lint-bot", true},
      {"byte order, capitals first", {"zeta", "Alpha", "docs-checker"}, "Alpha, zeta", true},
      {"blank names only", {" ", ""}, std::nullopt, false},
      {"no names", {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    fs::remove(fake_ / "calls.jsonl");
    const auto raised = emit_gate_escape_for_record(record(), c.bots);
    EXPECT_EQ(raised.has_value(), c.missing.has_value()) << c.what;
    // One read serves the whole list of names, however many there are.
    EXPECT_EQ(calls("gh").size(), c.asks_github ? 1u : 0u) << c.what;
    if (c.asks_github) {
      EXPECT_EQ(calls("gh")[0], Json::array({"gh", "pr", "view", "1", "--json", "reviews", "--repo", "o/r"})) << c.what;
    }
    if (c.missing) {
      EXPECT_EQ(calls("jiv"), std::vector<Json>{escape("dead-bot", "required bot(s) never reviewed: " + *c.missing)})
          << c.what;
    } else {
      EXPECT_TRUE(calls("jiv").empty()) << c.what;
    }
  }
}

// Follows the gh call count through the steps. The failed read adds the first call, and PR number
// 0 stops before a second one is made, so the count stays at 1.
TEST_F(GateEscape, NothingWithoutAPullRequestAReadOrAWellFormedId) {
  seed({"knob", "repos/o/r/pulls/1", "--http", "502"});
  auto r = record();
  EXPECT_FALSE(emit_gate_escape_for_record(r, {"docs-checker"})) << "a failed review read raises nothing";
  EXPECT_EQ(calls("gh").size(), 1u);
  seed({"knob", "repos/o/r/pulls/1", "--clear"});
  r.pr_number = 0;
  EXPECT_FALSE(emit_gate_escape_for_record(r, {"docs-checker"}));
  EXPECT_EQ(calls("gh").size(), 1u) << "no check below PR 1";
  // No review at all: every required name is missing, but an id that could
  // be read as an option starts no child.
  EXPECT_FALSE(emit_gate_escape_for_record(record("-rf"), {"docs-checker"}));
  EXPECT_TRUE(calls("jiv").empty());
  // The same record with a well-formed id does raise the escape, which shows that the id alone
  // held back the call before it.
  EXPECT_TRUE(emit_gate_escape_for_record(record(), {"docs-checker"}));
  EXPECT_EQ(calls("jiv").size(), 1u);
}

// The verb returns the journal path it was given when the child exits 0, and that path need not
// exist. Exit status 3 gives nothing, and a child that would sleep 600 seconds is cut off by the 1
// second limit.
TEST_F(GateEscape, TheVerbsStatusAndItsBound) {
  EXPECT_EQ(gate_escape_verb("dead-bot", 1, "ab-00000001", "d", "/j/events.jsonl"), fs::path("/j/events.jsonl"));
  {
    t::EnvScope failing(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_GATE_ESCAPE_EXIT", "3"}});
    EXPECT_FALSE(gate_escape_verb("dead-bot", 1, "ab-00000001", "d", "/j/events.jsonl"));
  }
  t::EnvScope hung(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_GATE_ESCAPE_DELAY_MS", "600000"}});
  EXPECT_FALSE(gate_escape_verb("dead-bot", 1, "ab-00000001", "d", "/j/events.jsonl", std::chrono::seconds(1)))
      << "a verb that never ends is killed at its bound";
  EXPECT_EQ(calls("jiv").size(), 3u);
}

}  // namespace
}  // namespace jiv::backlog::drift_emit
