/*
 * Exercises the receipt audit end to end at a fixed clock. Each test puts receipts, and sometimes
 * a journal of reap events, into a temporary home directory, runs the audit through the fixture,
 * and compares the whole report: counts, order and exact wording. Receipts start from one builder
 * that meets the current contract, and a test then spoils just the field it is about. The report
 * texts are compared in full, so rewording a message in the audit means changing the expectation
 * here too.
 */
#include "gc/verify/verify.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "registry/receipt/receipt.h"

namespace jiv::gc_verify {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Passed as the audit's clock so that results don't depend on when the tests run. With the default
// window of 86400 seconds, the period covered starts at 2025-01-01 03:04:05 UTC.
const auto kNow = *time_text::parse_rfc3339("2025-01-02T03:04:05Z");

// The third member is left unset and the time is fixed, because the expectations below look only
// at the op and the outcome.
receipt::EffectRecord effect(std::string op, std::string outcome) {
  return {std::move(op), std::move(outcome), std::nullopt, "2025-01-02T03:00:00Z"};
}

// A sweep receipt that kept every promise of the current contract.
receipt::ReapReceipt kept_receipt(const std::string& session, const std::string& reaped_at = "2025-01-02T03:00:00Z") {
  // The default reap time lies 4 minutes 5 seconds before the fixed clock, well inside the default
  // window. The session also shapes the row name and the file name: session s1 gives row "w-s1"
  // and is reported as "codex-s1.json".
  receipt::ReapReceipt r;
  r.row_name = "w-" + session;
  r.harness = "codex";
  r.harness_session_id = session;
  r.reaped_at = reaped_at;
  r.removed_by = "gc-sweep";
  r.writer_build = "jiv-agents 1 rev abc";
  r.retirement_contract = receipt::kRetirementContract;
  // One effect for each op the contract names, in contract order. Between them they carry three
  // different outcomes that all count as kept: removed, already absent, and not applicable.
  r.effects = {effect("native-stop", "confirmed-removed"), effect("active-surface", "not-applicable"),
               effect("resume-evidence", "confirmed-removed"), effect("mux-member", "confirmed-already-absent")};
  return r;
}

// SetUp creates the home directory but not the receipts store inside it, so a test that writes no
// receipt sees the store as absent. The home path must be declared before the paths object, since
// members are initialized in declaration order and the second is built from the first.
class VerifyFixture : public ::testing::Test {
 protected:
  fs::path home_ = t::tree() / "home";
  paths::AgentsHome agents_ = paths::AgentsHome::at(home_);

  void SetUp() override { fs::create_directories(home_); }
  // A failed assertion in a helper returns from the helper only. The test body carries on, and
  // later expectations may fail as a consequence.
  void write(const receipt::ReapReceipt& r) { ASSERT_TRUE(receipt::write_reap_receipt(home_, r)); }
  void events(const std::string& lines) { t::write_file(agents_.events_jsonl(), lines); }
  VerifyReport run(std::vector<std::string> expected = {}, std::uint64_t window = 86400) {
    return verify_at(agents_, window, expected, kNow);
  }
};

// An absent store must not end the audit early. The problems come in a fixed order: first the
// store, then the expected cohort, then the journaled events.
TEST_F(VerifyFixture, NoReceiptsStoreIsOneProblemAndTheAuditsStillRun) {
  events(R"({"type":"agent_row_reaped","ts":"2025-01-02T02:00:00Z","data":{"harness":"codex","harness_session_id":"s9","name":"w9"}})");
  auto r = run({"S1"});
  EXPECT_EQ(r.checked, 0u);
  EXPECT_FALSE(r.pass());
  ASSERT_EQ(r.problems.size(), 3u);
  EXPECT_EQ(r.problems[0], (VerifyProblem{(home_ / "reap-receipts").string(),
                                          "receipts store absent: no retirement has ever been applied"}));
  EXPECT_EQ(r.problems[1], (VerifyProblem{"cohort", "expected session \"S1\" has no verified retirement in this window"}));
  EXPECT_EQ(r.problems[2],
            (VerifyProblem{"events", "session codex:s9 (w9) reaped at 2025-01-02 02:00:00 UTC with no receipt on disk"}));
  // The id is reported with the spelling the caller gave, here a capital S.
  EXPECT_EQ(r.missing, std::vector<std::string>{"S1"});
  EXPECT_EQ(r.reaped_events, 1u);
}

// Three receipts carry another contract or none at all. Each lands in the skipped list, and
// together they cause just one problem, which concerns the window as a whole.
TEST_F(VerifyFixture, OnlyForeignContractsAreSkippedWithTheDeployAdvice) {
  auto a = kept_receipt("s1");
  a.retirement_contract = "native-stop,active-surface";
  a.writer_build = "jiv-agents 0.9 rev b";
  auto b = kept_receipt("s2");
  b.retirement_contract.reset();
  b.writer_build.reset();
  auto c = kept_receipt("s3");
  // Same contract and writer as the first receipt, so that the summary has a duplicate writer to
  // fold.
  c.retirement_contract = "native-stop,active-surface";
  c.writer_build = "jiv-agents 0.9 rev b";
  for (const auto& r : {a, b, c}) write(r);
  auto r = run();
  EXPECT_TRUE(r.verified.empty());
  ASSERT_EQ(r.skipped.size(), 3u);
  EXPECT_EQ(r.skipped[0].receipt, "codex-s1.json");
  EXPECT_EQ(r.skipped[0].reason,
            "other contract: receipt promised \"native-stop,active-surface\" (written by \"jiv-agents 0.9 rev b\"), this "
            "verifier requires \"native-stop,active-surface,resume-evidence,mux-member\"");
  EXPECT_EQ(r.skipped[1].reason,
            "other contract: receipt promised \"(unstamped)\" (written by \"(unstamped)\"), this verifier requires "
            "\"native-stop,active-surface,resume-evidence,mux-member\"");
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].receipt, "window of 86400s");
  // Three receipts but two writers: the shared build is listed once, and a receipt without a build
  // appears as "(unstamped)". The deploy advice belongs to this case, where receipts on another
  // contract were found.
  EXPECT_EQ(r.problems[0].reason,
            "no retirement on the current contract to verify: 3 receipt(s) read, 3 on another contract, none stamped "
            "\"native-stop,active-surface,resume-evidence,mux-member\". Written by: (unstamped), jiv-agents 0.9 rev b. "
            "Run `jiv doctor update` to deploy the current contract "
            "(\"native-stop,active-surface,resume-evidence,mux-member\").");
}

// One receipt is a month too old, the other is recent but was written by "rm". Neither is a
// problem or a skip of its own, yet both raise the count of files read.
TEST_F(VerifyFixture, ReceiptsOutsideTheWindowOrNotTheSweepsArePassedOverButCounted) {
  write(kept_receipt("old", "2024-12-01T00:00:00Z"));
  auto rm = kept_receipt("byrm");
  rm.removed_by = "rm";
  write(rm);
  auto r = run();
  EXPECT_EQ(r.checked, 2u);
  EXPECT_TRUE(r.skipped.empty());
  ASSERT_EQ(r.problems.size(), 1u);
  // With no receipt on another contract, the text ends without the writer list and the deploy
  // advice, as deploying would not help.
  EXPECT_EQ(r.problems[0],
            (VerifyProblem{"window of 86400s",
                           "no retirement on the current contract to verify: 2 receipt(s) read, 0 on another contract, "
                           "none stamped \"native-stop,active-surface,resume-evidence,mux-member\""}));
  // A receipt from the future has a negative age: inside the window.
  write(kept_receipt("soon", "2025-01-03T00:00:00Z"));
  // The store now holds three receipts, and only the future one, about 21 hours ahead of the
  // clock, is verified.
  EXPECT_EQ(run().verified.size(), 1u);
}

TEST_F(VerifyFixture, EachBrokenPromiseIsRefused) {
  // The cases also pin which reason wins. In s1 three ops are absent, but the failed outcome is
  // what gets reported. In s2 the outcomes present are fine, so the absent ops are named. In s3
  // and s4 every promise is met once, and an additional effect, even a second one for the same op,
  // still has to be confirmed. In s4 and s5 line breaks and quotes from the receipt must come out
  // escaped, so that one problem stays on one line.
  struct Case {
    const char* session;
    std::vector<receipt::EffectRecord> effects;
    std::string reason;
  } cases[] = {
      {"s1", {effect("native-stop", "failed")}, "required effect op \"native-stop\" carries unconfirmed outcome \"failed\""},
      {"s2",
       {effect("native-stop", "confirmed-removed"), effect("mux-member", "not-applicable")},
       "required effect op(s) \"active-surface\", \"resume-evidence\" absent (this receipt carries: native-stop, "
       "mux-member)"},
      {"s3",
       {effect("native-stop", "confirmed-removed"), effect("active-surface", "not-applicable"),
        effect("resume-evidence", "confirmed-removed"), effect("mux-member", "not-applicable"),
        effect("extra", "kept")},
       "unconfirmed effects: kept"},
      {"s4",
       {effect("native-stop", "confirmed-removed"), effect("active-surface", "not-applicable"),
        effect("resume-evidence", "confirmed-removed"), effect("mux-member", "not-applicable"),
        effect("native-stop", "failed\nREFUSED forged")},
       "unconfirmed effects: failed\\nREFUSED forged"},
      {"s5",
       {effect("native-stop", "confirmed-removed"), effect("active-surface", "x\"\n  ok forged"),
        effect("resume-evidence", "confirmed-removed"), effect("mux-member", "not-applicable")},
       "required effect op \"active-surface\" carries unconfirmed outcome \"x\\\"\\n  ok forged\""},
  };
  for (const auto& c : cases) {
    auto r = kept_receipt(c.session);
    r.effects = c.effects;
    write(r);
  }
  auto bad_time = kept_receipt("s6");
  bad_time.reaped_at = "yesterday";
  write(bad_time);
  t::write_file(home_ / "reap-receipts" / "codex-s7.json", "{not a receipt");
  // The extension is matched exactly, case included, so this file is neither counted nor reported.
  t::write_file(home_ / "reap-receipts" / "notes.JSON", "ignored: not the exact extension");
  auto r = run();
  // Five table cases, the bad time and the unparseable file. A file that can't be parsed still
  // counts as read.
  EXPECT_EQ(r.checked, 7u);
  EXPECT_TRUE(r.verified.empty());
  ASSERT_EQ(r.problems.size(), 7u);
  // Pairing by index relies on problems being reported in file name order, codex-s1.json to
  // codex-s7.json.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r.problems[i].receipt, std::string("codex-") + cases[i].session + ".json");
    EXPECT_EQ(r.problems[i].reason, cases[i].reason);
  }
  EXPECT_EQ(r.problems[5].reason, "reaped_at missing or unparseable");
  // Only the prefix is compared, because the rest is the parser's own wording.
  EXPECT_EQ(r.problems[6].reason.rfind("unreadable: ", 0), 0u) << r.problems[6].reason;
}

TEST_F(VerifyFixture, AVerifiedCohortAndTheJournaledReaps) {
  auto a = kept_receipt("Sess-A");
  a.removed_by.clear();  // an empty writer counts as the sweep's
  write(a);
  auto b = kept_receipt("sess-b");
  b.writer_build.reset();
  write(b);
  // Five events and one line that is not JSON, which is passed over. The "gone" event says no
  // receipt was staged, so none is demanded. The +01:00 stamp is 02:00 UTC and falls inside the
  // window, but its empty harness leaves no receipt to look for. The 2024 event is too old.
  events(std::string(R"({"type":"agent_row_reaped","ts":"2025-01-02T02:00:00Z","data":{"harness":"codex","harness_session_id":"sess-b"}})") +
         "\n" +
         R"({"type":"agent_row_reaped","ts":"2025-01-02T02:00:00Z","data":{"harness":"codex","harness_session_id":"gone","receipt_staged":false}})" +
         "\nnot json\n" +
         R"({"type":"agent_row_reaped","ts":"2024-01-01T00:00:00Z","data":{"harness":"codex","harness_session_id":"old"}})" +
         "\n" +
         R"({"type":"agent_row_reaped","ts":"2025-01-02T03:00:00+01:00","data":{"harness":"","harness_session_id":"x"}})" +
         "\n" +
         R"({"type":"agent_row_reaped","ts":"2025-01-02T03:00:00Z","data":{"harness":"claude","harness_session_id":"lost","name":"w"}})");
  // The first two ids differ from the stored sessions only in letter case and must still match;
  // the third has no receipt.
  auto r = run({"sess-a", "SESS-B", "sess-c"});
  ASSERT_EQ(r.verified.size(), 2u);
  EXPECT_EQ(r.verified[0], (VerifiedRetirement{"codex", "Sess-A", "w-Sess-A", "2025-01-02T03:00:00Z",
                                               "jiv-agents 1 rev abc",
                                               {"native-stop=confirmed-removed", "active-surface=not-applicable",
                                                "resume-evidence=confirmed-removed",
                                                "mux-member=confirmed-already-absent"}}));
  EXPECT_EQ(r.verified[1].writer_build, "(unstamped)");
  EXPECT_EQ(r.missing, std::vector<std::string>{"sess-c"});
  // sess-b, gone, the one with the empty harness, and lost. Events excused from having a receipt
  // are still counted.
  EXPECT_EQ(r.reaped_events, 4u);
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0].receipt, "cohort");
  EXPECT_EQ(r.problems[1],
            (VerifyProblem{"events", "session claude:lost (w) reaped at 2025-01-02 03:00:00 UTC with no receipt on disk"}));
  EXPECT_FALSE(r.pass());

  auto clean = run({"sess-a"});
  EXPECT_TRUE(clean.problems.size() == 1u);  // the lost reap stays
  // Without a journal there are no events to audit, and its absence is not a problem, so the
  // report can pass.
  fs::remove(agents_.events_jsonl());
  auto passing = run({"sess-a"});
  EXPECT_TRUE(passing.pass());
  json_text::Json j = passing.to_json();
  std::vector<std::string> keys;
  // Iteration exposes the order of the keys, which is part of the report's format; looking up keys
  // alone would not catch a reordering.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pass", "checked", "verified", "problems", "skipped", "expected", "missing",
                                            "reaped_events", "build", "contract"}));
  EXPECT_EQ(j["pass"], true);
  EXPECT_EQ(j["checked"], 2);
  EXPECT_EQ(j["build"], current_build());
  EXPECT_EQ(j["contract"], receipt::kRetirementContract);
  std::vector<std::string> row_keys;
  for (auto it = j["verified"][0].begin(); it != j["verified"][0].end(); ++it) row_keys.push_back(it.key());
  EXPECT_EQ(row_keys,
            (std::vector<std::string>{"harness", "session_id", "row_name", "reaped_at", "writer_build", "effects"}));
  // Version and commit change with each build, so only the fixed pieces of the text are checked.
  EXPECT_EQ(current_build().rfind("jiv-agents ", 0), 0u);
  EXPECT_NE(current_build().find(" rev "), std::string::npos);
}

}  // namespace
}  // namespace jiv::gc_verify
