/*
 * Drives the lead-history command through its argument list and checks the exit code and both
 * streams. The journals are small files written under the test tree, and the expected text is
 * compared line by line. The cases go from usage errors through the text form and the JSON form to
 * a failing scan.
 */
#include "lead/verdict/history_verb.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::lead_history::verb_tests {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::tree;
using testing::write_file;

struct Run {
  int code;
  std::string out, err;
};

// Captures both streams apart, so a test can also show that the other one stayed empty.
Run run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = run_lead_history(args, out, err);
  return {code, out.str(), err.str()};
}

// Serialises through the JSON library, so the data may hold any keys, including those that make a
// check-in invalid. The result ends in a newline, as one journal row.
std::string beat(const std::string& ts, const Json& data) {
  return Json{{"ts", ts}, {"type", "lead_checkin"}, {"source", "loop"}, {"data", data}}.dump() + "\n";
}

// Spelled out again here, with the final newline, so that a change of the command's own usage text
// shows up as a failure.
const std::string kUsage =
    "jiv-agents lead-history: [--scope SCOPE] --events-path PATH [--events-path PATH ...] [--json|-J]\n";

TEST(LeadHistoryVerb, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // A value flag without its value is reported as an unknown flag, and `--Json` shows that flags
  // are case-sensitive.
  const Case cases[] = {
      {{"--events-path", "/x", "--scope"}, 2, "jiv-agents lead-history: unknown flag --scope\n" + kUsage},
      {{"--scope", "alpha", "--Json"}, 2, "jiv-agents lead-history: unknown flag --Json\n" + kUsage},
      {{"--events-path"}, 2, "jiv-agents lead-history: unknown flag --events-path\n" + kUsage},
      {{"--scope", "alpha"}, 2, "jiv-agents lead-history: --events-path is required\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Without a scope the caller's own team is looked for first, so its refusal comes before the journals'.
  auto unresolved = run({});
  EXPECT_EQ(unresolved.code, 2);
  // Only the "lead: " prefix is fixed here, since the reason after it depends on the identity and
  // registry found in the environment.
  EXPECT_EQ(unresolved.err.rfind("lead: ", 0), 0u) << unresolved.err;
  EXPECT_EQ(unresolved.err.find("events-path"), std::string::npos);
}

TEST(LeadHistoryVerb, TheTextFormOfAScopesHistory) {
  const fs::path a = tree() / "a" / "events.jsonl", b = tree() / "b" / "events.jsonl";
  // The same row goes into both journals, so the scan must count it once in the history and report
  // one duplicate.
  const std::string mirror = beat("2025-01-02T10:00:00Z", {{"scope", "alpha"}, {"change", "first"}});
  // The third row names its team under `role_scope` and has no `scope` or `change`, so it is
  // counted as read but rejected. That makes four rows read, three from the first journal and one
  // from the second, of which two check-ins remain after the rejection and the collapsed
  // duplicate.
  write_file(a, mirror + beat("2025-01-03T09:00:00Z", {{"scope", "alpha"}, {"change", "second"}, {"pr", 4}, {"node", "N1"}}) +
                    beat("2025-01-01T00:00:00Z", {{"role_scope", "alpha"}}));
  write_file(b, mirror);
  // The last --scope given wins.
  auto r = run({"--scope", "beta", "--events-path", a.string(), "--scope", "alpha", "--events-path", b.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Stops the test before the indexed reads below could run past the end; the exact count is
  // checked last.
  ASSERT_GE(got.size(), 10u) << r.out;
  // The newest event comes first, although the journal holds the older one ahead of it.
  EXPECT_EQ(got[0], "2025-01-03T09:00:00Z  alpha");
  EXPECT_EQ(got[1], "  change: second");
  EXPECT_EQ(got[2], R"(  evidence: {"pr":4,"node":"N1"})");
  EXPECT_EQ(got[3], "2025-01-02T10:00:00Z  alpha");
  EXPECT_EQ(got[4], "  change: first") << "only scope and change: no evidence line";
  EXPECT_EQ(got[5],
            R"(history: 2 canonical check-in(s) for "alpha", read 4 lead row(s) from 2 store(s), 4 row(s) ingested, )"
            "1 legacy-invalid lead row(s)");
  // Either coverage line will do, because the test does not fix which one the stores give.
  EXPECT_TRUE(got[6].rfind("complete since ", 0) == 0 || got[6].rfind("coverage unknown: ", 0) == 0) << got[6];
  EXPECT_EQ(got[7], "  (1 duplicate mirror row(s) collapsed)");
  EXPECT_EQ(got[8].rfind("  \"" + a.string() + "\": store \"", 0), 0u) << got[8];
  // The first journal still reports two matches of its own: collapsing the mirror row does not
  // lower the counts per journal.
  EXPECT_NE(got[8].find(", 3 row(s) ingested, 3 lead row(s) read, 2 matched"), std::string::npos) << got[8];
  EXPECT_NE(got[10].find(R"( at 2025-01-01T00:00:00Z: forbidden=["role_scope"] missing=["scope","change"])"),
            std::string::npos)
      << got[10];
  EXPECT_EQ(got.size(), 11u);
}

TEST(LeadHistoryVerb, AnEmptyHistoryStartsWithTheSummaryAndItsJsonHasEveryKey) {
  const fs::path a = tree() / "a" / "events.jsonl";
  // The only check-in belongs to another scope, so the summary for alpha says that 0 lead rows
  // were read.
  write_file(a, beat("2025-01-02T10:00:00Z", {{"scope", "beta"}, {"change", "x"}}));
  auto text = run({"--scope", "alpha", "--events-path", a.string()});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out.rfind("history: 0 canonical check-in(s) for \"alpha\", read 0 lead row(s) from 1 store(s)", 0), 0u)
      << text.out;
  auto json = run({"-J", "--scope", "alpha", "--events-path", a.string()});
  ASSERT_EQ(json.code, 0);
  const Json j = Json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The ordered JSON type keeps the keys as printed, so this compares their order as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"scope", "journals", "scanned", "matched", "events", "rejected",
                                            "rejected_legacy", "duplicates", "ingested", "complete_since"}));
  EXPECT_EQ(json.out.substr(0, 4), "{\n  ") << "two-space indent";
  EXPECT_EQ(json.out.back(), '\n');
}

TEST(LeadHistoryVerb, AScanFailureExitsOne) {
  // An empty path passes the argument checks, as one journal was named, and fails only in the
  // scan.
  auto r = run({"--scope", "alpha", "--events-path", ""});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("jiv-agents lead-history: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace jiv::lead_history::verb_tests
