/*
 * Tests the summary functions on journal text built in memory, then the command itself on a
 * journal file. att and lines build that text in the form the functions parse, and table rows pair
 * an input with the exact output. The Verb fixture writes one passing attestation and captures
 * standard output, so the printed text and the return code are checked together.
 */
#include "review/summary/summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/captured.h"
#include "base/testkit/test_env.h"

namespace jiv::review_summary {
namespace {

using Json = nlohmann::ordered_json;

// One attestation line as the review lane journals it.
std::string att(const std::string& branch, const std::string& head, const std::string& verdict, Json extra = Json::object()) {
  Json data = {{"reviewer", "code-review"}, {"session_id", "s1"}, {"head_sha", head}, {"branch", branch},
               {"verdict", verdict}};
  // Applied after the defaults, so extra can replace a default field as well as add one.
  for (auto& [k, v] : extra.items()) data[k] = v;
  return Json{{"ts", "2026-01-01T00:00:00Z"}, {"type", "review_attestation"}, {"source", "subagent"}, {"data", data}}
      .dump();
}

std::string lines(std::initializer_list<std::string> ls) {
  std::string s;
  for (const auto& l : ls) s += l + "\n";
  return s;
}

TEST(SummaryLine, Cases) {
  // Eleven characters each, long enough to cut a seven-character prefix that matches and a
  // six-character one that does not.
  const std::string h1 = "1111111aaaa", h2 = "2222222bbbb";
  // Gives 2 rounds, the highest review_round, and 3 findings: 2 blocking from the fail plus 1
  // non-blocking from the pass.
  const std::string fail_then_pass =
      lines({att("b", h1, "fail", {{"review_round", 1}, {"findings_blocking", 2}}),
             att("b", h2, "pass", {{"review_round", 2}, {"findings_nonblocking", 1}})});
  struct Case {
    const char* name;
    std::string events, branch, head;
    std::optional<std::string> want;
  };
  // "Earlier head" yields nothing because the last attestation is at h2. In "counts that are not
  // counts", 3.0, -1 and "2" are all ignored, so the round falls back to the one distinct head and
  // the findings to 0. "Bad lines skipped" puts a line ending in a carriage return and a record
  // with a numeric branch before the good one.
  const Case cases[] = {
      {"pass after fail", fail_then_pass, "b", h2, "Reviewed at " + h2 + ": 2 rounds, 3 findings disposed."},
      {"earlier head", fail_then_pass, "b", h1, std::nullopt},
      {"other branch", fail_then_pass, "c", h2, std::nullopt},
      {"seven-character prefix", fail_then_pass, "b", "2222222",
       "Reviewed at 2222222: 2 rounds, 3 findings disposed."},
      {"six-character prefix", fail_then_pass, "b", "222222", std::nullopt},
      {"longer head than the attested sha", lines({att("b", "abcdef1", "pass")}), "b", "abcdef1234",
       "Reviewed at abcdef1234: 1 rounds, 0 findings disposed."},
      {"last attestation fails", lines({att("b", h1, "pass"), att("b", h1, "fail")}), "b", h1, std::nullopt},
      {"capitalised verdict", lines({att("b", h1, "Pass")}), "b", h1, std::nullopt},
      {"rounds by distinct heads", lines({att("b", h1, "fail"), att("b", h1, "fail"), att("b", h2, "pass")}), "b", h2,
       "Reviewed at " + h2 + ": 2 rounds, 0 findings disposed."},
      {"counts that are not counts",
       lines({att("b", h1, "pass", {{"review_round", 3.0}, {"findings_blocking", -1}, {"findings_nonblocking", "2"}})}),
       "b", h1, "Reviewed at " + h1 + ": 1 rounds, 0 findings disposed."},
      {"bad lines skipped", "not json\r\n{\"type\":\"review_attestation\",\"data\":{\"branch\":5}}\n" +
                                lines({att("b", h1, "pass")}),
       "b", h1, "Reviewed at " + h1 + ": 1 rounds, 0 findings disposed."},
      {"no attestations", "", "b", h1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_line(c.events, c.branch, c.head), c.want) << c.name;
}

TEST(DeclaredRound, Flags) {
  const std::string none;
  EXPECT_EQ(declared_round(R"(["--verify-fixes"])", none, "b", "h"), 1u);
  EXPECT_EQ(declared_round(R"(["--quick","--verify-fixes"])", none, "b", "h"), 1u);
  EXPECT_EQ(declared_round(R"(["--quick"])", none, "b", "h"), std::nullopt);
  EXPECT_EQ(declared_round(R"("--verify-fixes")", none, "b", "h"), std::nullopt);
  // The flag is present, but the number beside it voids the list.
  EXPECT_EQ(declared_round(R"(["--verify-fixes", 3])", none, "b", "h"), std::nullopt);
  EXPECT_EQ(declared_round("not json", none, "b", "h"), std::nullopt);
}

TEST(DeclaredRound, CountsRoundsSinceTheLastPass) {
  const std::string h = std::string(40, 'a');
  // Two failed rounds and no pass between them, so a fix check now belongs to round 2, above the
  // floor of 1.
  const std::string events =
      lines({att("b", h, "fail", {{"review_round", 1}}), att("b", h, "fail", {{"review_round", 2}})});
  EXPECT_EQ(declared_round(R"(["--verify-fixes"])", events, "b", h), 2u);
}

TEST(Evidence, StatesCountsAndLine) {
  // The first node goes from a fail with a finding to a pass, the third from a pass with findings
  // to a fail. Both are scored, with opposite precision, because findings count from any row but
  // the verdict only from the last.
  const std::string events = lines({
      att("h/nd-aaa1-thing", "h1", "fail", {{"findings_blocking", 1}}),
      att("h/nd-aaa1-thing", "h2", "pass"),
      att("h/nd-bbb2-other", "h3", "pass"),
      att("h/nd-ccc3-more", "h4", "pass", {{"findings_nonblocking", 2}}),
      att("h/nd-ccc3-more", "h5", "fail"),
  });
  // The PR numbers are plain ints here, which the library stores as signed, unlike non-negative
  // numbers parsed from text. This exercises the signed half of the check in evidence.
  const std::vector<Json> items = {
      {{"node", "nd-aaa1"}, {"pr_number", 7}},   {{"node", "nd-bbb2"}, {"pr_number", 8}},
      {{"node", "nd-ccc3"}, {"pr_number", 9}},   {{"node", "nd-fff9"}, {"pr_number", 1}},
      {{"node", 5}, {"pr_number", 7}},           {{"node", "nd-aaa1"}, {"pr_number", "7"}},
      Json("not an object"),                     {{"node", "nd-aaa1"}, {"pr_number", -1}},
  };
  const Json out = evidence(items, events);
  // The sixth and eighth items name a node that has attestations and still expect "no_pr", since
  // the text "7" and -1 are not usable numbers.
  const char* want_states[] = {"scored", "clean", "scored", "no_attestation", "no_node", "no_pr", "no_node", "no_pr"};
  ASSERT_EQ(out["items"].size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(out["items"][i]["state"], want_states[i]) << i;
  EXPECT_EQ(out["items"][0].dump(), R"({"node":"nd-aaa1","pr_number":7,"state":"scored","finding_precision":"pass"})");
  EXPECT_EQ(out["items"][2]["finding_precision"], "fail");
  EXPECT_TRUE(out["items"][1]["finding_precision"].is_null());
  EXPECT_EQ(out["items"][6].dump(), R"({"node":null,"pr_number":null,"state":"no_node","finding_precision":null})");
  // The keys come out in alphabetical order, not in order of appearance, because the states are
  // tallied in a sorted map. The 5 missing below is 2 + 2 + 1.
  EXPECT_EQ(out["counts"].dump(), R"({"clean":1,"no_attestation":1,"no_node":2,"no_pr":2,"scored":2})");
  EXPECT_EQ(out["evidence_line"], "evidence: scored=2 clean=1 missing=5 (no_node=2 no_pr=2 no_attestation=1)");
}

TEST(Evidence, EmptyArray) {
  EXPECT_EQ(evidence({}, "").dump(),
            R"x({"items":[],"counts":{},"evidence_line":"evidence: scored=0 clean=0 missing=0 (no_node=0 no_pr=0 no_attestation=0)"})x");
}

TEST(ErrorJson, Compact) { EXPECT_EQ(error_json("stdin \"x\""), R"({"error":"stdin \"x\""})"); }

// The verb end to end over a real journal file.
class Verb : public ::testing::Test {
 protected:
  // head_ is declared further down but has its value by now, as members are initialised before
  // SetUp runs.
  void SetUp() override {
    events_ = testing::tree() / "proj" / ".jiv" / "events.jsonl";
    testing::write_file(events_, lines({att("b", head_, "pass", {{"review_round", 1}})}));
  }
  // Capture spans just the command, so the test framework's own output stays out of the compared
  // text.
  testing::Captured call(std::vector<std::string> args) {
    ::testing::internal::CaptureStdout();
    testing::Captured r;
    r.code = run_review_summary(args);
    r.out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  std::string head_ = std::string(40, 'c');
  std::filesystem::path events_;
};

TEST_F(Verb, Modes) {
  const std::string ev = events_.string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // With --declared-round and no flags the output is empty even though branch and head are given,
  // so that mode does not fall back to the summary line. An unknown option, --help and no
  // arguments also print nothing, and every row returns 0.
  const Case cases[] = {
      {{"--events", ev, "--branch", "b", "--head", head_}, "Reviewed at " + head_ + ": 1 rounds, 0 findings disposed.\n"},
      {{"--events", ev, "--branch", "b"}, ""},
      {{"--events", ev, "--branch", "b", "--head", head_, "--declared-round", "--flags", R"(["--verify-fixes"])"},
       "{\"declared_round\":1}\n"},
      {{"--events", ev, "--branch", "b", "--head", head_, "--declared-round"}, ""},
      {{"--events", ev, "--branch", "b", "--head", head_, "--declared-round", "--flags", "[]"}, ""},
      {{"--bogus"}, ""},
      {{"--help"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "(no args)" : c.args[0] + " " + c.args.back());
  }
}

}  // namespace
}  // namespace jiv::review_summary
