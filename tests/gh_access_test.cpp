// The machine's GitHub access doors as other programs meet them: the request
// budget behind `fleet-incident gh-budget` (and a bare `fleet-incident` fed a
// request), and the facts cache behind `gh-cache`.
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

// Runs the built program with these arguments and text on stdin. The options are taken by value,
// so one RunOptions can serve several calls, and the input argument replaces any input already set
// in them.
ProcResult agents(std::vector<std::string> args, std::string input = {}, RunOptions o = {}) {
  args.insert(args.begin(), bin("jiv-agents").string());
  o.input = std::move(input);
  return run(args, o);
}

// The ledger's place under the state root. It needs JIV_STATE_DIR set in the test process, and the
// program under test must see the same value for the existence checks to mean anything.
fs::path ledger() {
  const char* state = ::getenv("JIV_STATE_DIR");
  return fs::path(state) / "locks" / "github-request-budget.json";
}

// Each call is a separate process, so the budget and the backoff carry over only through the
// ledger on disk. The steps depend on their order: each expected total includes the points charged
// before it.
TEST(GhBudgetDoor, TheOperationsAnswerOneLineEach) {
  auto fresh = agents({"fleet-incident", "gh-budget", "status"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, R"({"points_60s":0,"cap":450,"backoff_remaining_s":0,"ledger":"absent"})" "\n");

  // The trailing 7 is a number among strings, and the request is still admitted. The total already
  // counts this command's 5 points, while the ledger is still given as absent.
  auto admitted = agents({"fleet-incident", "gh-budget"}, R"({"op":"admit","args":["pr","merge","4",7]})");
  EXPECT_EQ(admitted.exit_code, 0) << admitted.err;
  EXPECT_EQ(admitted.out, R"({"verdict":"admitted","cause":null,"retry_after_s":0,"points_60s":5,"cap":450,)"
                          R"("ledger":"absent","refusal":null})" "\n");
  // No args is an empty command line, which costs one point.
  auto bare = agents({"fleet-incident", "gh-budget"}, R"({"op":"admit"})");
  // 5 from the merge plus 1.
  EXPECT_NE(bare.out.find(R"("points_60s":6,)"), std::string::npos) << bare.out;

  auto refused = agents({"fleet-incident", "gh-budget"}, R"({"op":"refused"})");
  EXPECT_EQ(refused.exit_code, 0) << refused.err;
  EXPECT_EQ(refused.out, "{\"recorded\":true}\n");
  // The first costly command of a backoff is its half-open probe; the next is held.
  auto probe = agents({"fleet-incident", "gh-budget"}, R"({"op":"admit","args":["pr","view"]})");
  EXPECT_NE(probe.out.find(R"("verdict":"admitted")"), std::string::npos) << probe.out;
  // The same command as the probe, so only its place in the order can explain the different
  // verdict.
  auto held = agents({"fleet-incident", "gh-budget"}, R"({"op":"admit","args":["pr","view"]})");
  auto doc = json_text::parse(held.out);
  ASSERT_TRUE(doc) << held.out;
  EXPECT_EQ((*doc)["verdict"], "refused");
  EXPECT_EQ((*doc)["cause"], "backoff");
  EXPECT_NE((*doc)["refusal"].get<std::string>().find("this command did not reach GitHub"), std::string::npos);
  // Free commands pass a backoff.
  auto help = agents({"fleet-incident", "gh-budget"}, R"({"op":"admit","args":["--version"]})");
  EXPECT_NE(help.out.find(R"("verdict":"admitted")"), std::string::npos) << help.out;

  auto status = agents({"fleet-incident", "gh-budget"}, R"({"op":"status"})");
  auto s = json_text::parse(status.out);
  ASSERT_TRUE(s) << status.out;
  // 5 for the merge, 1 for the empty command line and 1 for the probe. The held command and the
  // free one add nothing.
  EXPECT_EQ((*s)["points_60s"], 7);
  EXPECT_EQ((*s)["ledger"], "ok");
  // Only the sign is checked, because the remaining time depends on the clock.
  EXPECT_GT((*s)["backoff_remaining_s"].get<std::int64_t>(), 0);
  EXPECT_TRUE(fs::exists(ledger()));
}

TEST(GhBudgetDoor, BadRequestsExitTwoWithTheirMessages) {
  struct Case {
    std::string input, err;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"op":"x"})",
            "gh-budget: unknown op Some(\"x\"); expected admit, refused, or status (jiv-agents fleet-incident "
            "gh-budget)\n"},
           {R"({"op":3})",
            "gh-budget: unknown op None; expected admit, refused, or status (jiv-agents fleet-incident gh-budget)\n"},
           {"[1]", "gh-budget: unknown op None; expected admit, refused, or status (jiv-agents fleet-incident "
                   "gh-budget)\n"},
       }) {
    auto r = agents({"fleet-incident", "gh-budget"}, c.input);
    EXPECT_EQ(r.exit_code, 2) << c.input;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Naming the op on the command line does not excuse a payload that fails to parse.
  auto torn = agents({"fleet-incident", "gh-budget", "admit"}, "{torn");
  EXPECT_EQ(torn.exit_code, 2);
  EXPECT_EQ(torn.err.rfind("gh-budget: bad payload: ", 0), 0u) << torn.err;
  // The first newline is also the last character, so the message is one line. An empty string
  // would pass this too, as npos equals size() - 1 there, but the prefix check above rules it out.
  EXPECT_EQ(torn.err.find('\n'), torn.err.size() - 1) << torn.err;
  // Rejected requests leave no ledger behind. This needs a state directory of the test's own,
  // since the test above creates one.
  EXPECT_FALSE(fs::exists(ledger()));
}

TEST(GhBudgetDoor, ABareFleetIncidentTakesOnlyARequestWithAStringOp) {
  auto taken = agents({"fleet-incident"}, R"({"op":"admit","args":["api","rate_limit"]})");
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  // The match ends after the points: this api call is admitted at no cost.
  EXPECT_EQ(taken.out.rfind(R"({"verdict":"admitted","cause":null,"retry_after_s":0,"points_60s":0,)", 0), 0u)
      << taken.out;
  // Declined: the fleet-incident verb proper answers as it does without the door.
  RunOptions null_input;
  null_input.stdin_file = "/dev/null";
  auto proper = agents({"fleet-incident"}, "", null_input);
  // Empty input, text that is not JSON, an op that is not a string, and no op at all.
  for (std::string input : {"", "not json", R"({"op":5})", R"({"args":[]})"}) {
    auto r = agents({"fleet-incident"}, input);
    EXPECT_EQ(r.exit_code, proper.exit_code) << input;
    EXPECT_EQ(r.err, proper.err) << input;
    EXPECT_EQ(r.out, proper.out) << input;
  }
  // Pins the baseline itself; otherwise the comparisons above would hold even if both sides were
  // wrong in the same way.
  EXPECT_EQ(proper.exit_code, 2);
  EXPECT_EQ(proper.out.rfind("usage: jiv-agents fleet-incident stop --reason <text>", 0), 0u) << proper.out;
}

TEST(GhCacheVerb, RowsAreWrittenAndReadThroughTheVerb) {
  const fs::path root = tree() / "facts";
  RunOptions o;
  o.env = {{"JIV_GH_FACTS_DIR", root.string()}};
  // The slug is trimmed, loses both .git endings and has its slash turned into two dashes, giving
  // acme--site.json.
  auto w = agents({"gh-cache"}, R"({"op":"write","slug":" acme/site.git.git ","pr":"4","kind":"main-ci",)"
                                R"("row":{"state":"green","ts":1,"n":2}})",
                  o);
  EXPECT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(w.out, "{\"written\":true}\n");
  // A string pr is no pr; the stamp keeps its place.
  const std::string stored = read_file(root / "main-ci" / "acme--site.json");
  // The two checks fix the key order as state, ts, n and leave the value of ts open.
  EXPECT_EQ(stored.rfind(R"({"state":"green","ts":)", 0), 0u) << stored;
  EXPECT_NE(stored.find(R"(,"n":2})"), std::string::npos) << stored;
  // The plain slug finds the row written under the padded one.
  auto r = agents({"gh-cache"}, R"({"op":"read","slug":"acme/site","kind":"main-ci","ttl_s":3600})", o);
  EXPECT_EQ(r.exit_code, 0);
  auto doc = json_text::parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ((*doc)["row"]["state"], "green");
  // A numeric pr does count, so this asks for a different row from the one stored without a pr.
  auto none = agents({"gh-cache"}, R"({"op":"read","slug":"acme/site","kind":"main-ci","pr":4})", o);
  EXPECT_EQ(none.out, "{\"row\":null}\n");

  struct Case {
    std::string input;
    int exit;
    std::string out;
  };
  // Exit 2 marks a request that is malformed: a row that is missing or no object, an unknown or
  // absent op, torn JSON. Exit 1 marks a well-formed write whose names cannot be used: "../x"
  // would climb out of its directory, and ".git" has nothing left once its ending is stripped.
  for (const auto& c : std::vector<Case>{
           {R"({"op":"write","slug":"a/b","kind":"k","row":[1]})", 2, ""},
           {R"({"op":"write","slug":"a/b","kind":"k"})", 2, ""},
           {R"({"op":"drop","slug":"a/b","kind":"k"})", 2, ""},
           {R"({"slug":"a/b","kind":"k"})", 2, ""},
           {"{torn", 2, ""},
           {R"({"op":"write","slug":"a/b","kind":"../x","row":{}})", 1, "{\"written\":false}\n"},
           {R"({"op":"write","slug":".git","kind":"k","row":{}})", 1, "{\"written\":false}\n"},
       }) {
    auto got = agents({"gh-cache"}, c.input, o);
    EXPECT_EQ(got.exit_code, c.exit) << c.input;
    EXPECT_EQ(got.out, c.out) << c.input;
  }
}

TEST(GhCacheVerb, TheStateRootHoldsTheRowsWhenNoDirectoryIsNamed) {
  // An empty setting is no setting.
  RunOptions o;
  o.env = {{"JIV_GH_FACTS_DIR", ""}};
  auto w = agents({"gh-cache"}, R"({"op":"write","slug":"o/r","pr":7,"kind":"merged","row":{"x":1}})", o);
  EXPECT_EQ(w.exit_code, 0) << w.err;
  // A numeric pr becomes the -pr7 ending of the file name.
  EXPECT_TRUE(fs::exists(fs::path(::getenv("JIV_STATE_DIR")) / "cache" / "gh-facts" / "merged" / "o--r-pr7.json"));
  // With no state root at all the cache is off, whatever the op.
  RunOptions off;
  // HOME is removed as well, so that no state root can be derived from it.
  off.env = {{"JIV_GH_FACTS_DIR", std::nullopt}, {"JIV_STATE_DIR", std::nullopt}, {"HOME", std::nullopt}};
  auto r = agents({"gh-cache"}, R"({"op":"write","slug":"o/r","kind":"merged"})", off);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // This write has no row, which exits 2 in the test above while the cache is on. Here it gets a
  // null row and exit 0, so the cache being off is settled before the request is checked.
  EXPECT_EQ(r.out, "{\"row\":null}\n");
}

}  // namespace
}  // namespace jiv::testing
