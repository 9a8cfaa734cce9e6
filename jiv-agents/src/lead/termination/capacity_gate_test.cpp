/*
 * Tests the verdict and the gate separately: the CapacityVerdict cases pass literal answers
 * straight to capacity_verdict, while the CapacityGate fixture runs capacity_gate against a fake
 * child program. Fixture and child meet in files under the test tree, one holding the reply to
 * give and one logging the calls made. Several messages are compared as whole strings, so a change
 * of wording in the gate has to be repeated here.
 */
#include "lead/termination/capacity_gate.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::lead_termination {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Five rows, the first, third and fifth from the dispatch queue.
CapacityRows five_rows() {
  CapacityRows b;
  // The first row is a dispatch row on purpose: code that simply took the front of the list would
  // name target:n1 as next instead of review:pr7.
  b.rows = {"target:n1", "review:pr7", "target:n2", "ask:s1", "target:n3"};
  b.target_rows = {"target:n1", "target:n2", "target:n3"};
  b.actionable = 5;
  return b;
}

TEST(CapacityVerdict, ARefusalSaysWhatCanBeWorkedNowAndWhoOwnsTheRest) {
  // With no message in the answer, the reason itself becomes the detail in the parentheses, and a
  // streak of 1 comes back as 2 fires.
  auto v = capacity_verdict(five_rows(), R"({"verdict":"refused","reason":"provider_cap"})", "sess-1", 1);
  ASSERT_TRUE(v);
  const auto* now = std::get_if<ActionableNow>(&*v);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->message,
            "2 actionable now; next: review:pr7; 3 waiting on dispatch capacity (provider_cap; owner: provider lanes "
            "(`jiv-agents provider-cap status`))");
  // Compares the dumped text, so key order counts as well as values. The j delimiter is needed
  // because the owner text contains a parenthesis followed by a quote, which would end a plain raw
  // string early.
  EXPECT_EQ(now->body.dump(),
            R"j({"session_id":"sess-1","actionable":5,"actionable_now":2,"blocked_on_capacity":3,)j"
            R"j("waiting_owner":"provider lanes (`jiv-agents provider-cap status`)",)j"
            R"j("actionable_ids":["target:n1","review:pr7","target:n2","ask:s1","target:n3"],"cleared":false})j");
  EXPECT_EQ(now->actionable, 5);
  EXPECT_EQ(now->fires, 2u);

  CapacityRows unread = five_rows();
  unread.not_read = {"prs is unreadable: gh down"};
  // This answer has a message but no reason: the detail takes the message, while the owner,
  // derived from the reason alone, falls back to the general command.
  auto with_receipt = capacity_verdict(unread, R"({"verdict":"refused","message":"no lanes"})", "s", 0);
  EXPECT_EQ(std::get<ActionableNow>(*with_receipt).message,
            "2 actionable now; next: review:pr7; 3 waiting on dispatch capacity (no lanes; owner: jiv agents "
            "gate-status); not read: prs is unreadable: gh down");
}

TEST(CapacityVerdict, AllDispatchRowsAreSaturatedUnlessAQueueWasNotRead) {
  CapacityRows all;
  // Giving both lists the same labels leaves no row for the lead, which is what steers the verdict
  // past ActionableNow.
  all.rows = all.target_rows = {"target:n1", "target:n2"};
  all.actionable = 2;
  // The leading space and trailing newline check that whitespace around the answer does not hide a
  // refusal.
  auto saturated = capacity_verdict(all, " {\"verdict\":\"refused\",\"reason\":\"max_live\"}\n", "s", 2);
  ASSERT_TRUE(saturated);
  const auto& s = std::get<Saturated>(*saturated);
  EXPECT_EQ(s.message,
            "fleet saturated: max_live; 2 actionable rows all blocked on dispatch capacity; owner: live workers "
            "existing (`jiv agents gate-status` slot_rows)");
  EXPECT_EQ(s.blocked, 2u);
  EXPECT_EQ(s.fires, 3u);
  // The same board with unread queues must no longer count as saturated. The next answer has
  // neither reason nor message, so the fixed phrase stands in as the detail.
  all.not_read = {"a not read: over", "b is unreadable: x"};
  auto waiting = capacity_verdict(all, R"({"verdict":"refused"})", "s", 2);
  const auto& w = std::get<WaitingUnread>(*waiting);
  EXPECT_EQ(w.message,
            "2 rows waiting on dispatch capacity (dispatch capacity exhausted; owner: jiv agents gate-status); not "
            "read: a not read: over, b is unreadable: x");
  EXPECT_EQ(w.actionable, 2);
}

TEST(CapacityVerdict, OwnersByReasonAndAnswersThatSayNothing) {
  const std::pair<std::optional<std::string>, const char*> owners[] = {
      {"max_live", "live workers existing (`jiv agents gate-status` slot_rows)"},
      {"lead_share", "live workers existing (`jiv agents gate-status` slot_rows)"},
      {"fleet-stop", "jiv agents incident status; jiv agents incident clear --reason <text>"},
      {"fleet-stop-unavailable", "jiv agents incident status; jiv agents incident clear --reason <text>"},
      {"provider_cap", "provider lanes (`jiv-agents provider-cap status`)"},
      {"provider_quota_lock", "provider lanes (`jiv-agents provider-cap status`)"},
      {"Max_live", "jiv agents gate-status"},
      {std::nullopt, "jiv agents gate-status"},
  };
  for (const auto& [reason, owner] : owners) EXPECT_EQ(capacity_owner(reason), owner) << reason.value_or("none");
  // The empty string, the bare word and the unclosed object fail to parse, the array parses but is
  // not an object, and the rest lack a string verdict equal to "refused".
  for (const char* answer : {"", "admit", R"({"verdict":"admit"})", R"({"verdict":"accepted"})", R"({"verdict":5})",
                             R"(["refused"])", R"({"reason":"max_live"})", "{\"verdict\":\"refused\""})
    EXPECT_FALSE(capacity_verdict(five_rows(), answer, "s", 0)) << answer;
  // A reason or message that is not text is left out, never an abort.
  auto odd = capacity_verdict(five_rows(), R"({"verdict":"refused","reason":7,"message":null})", "s", 0);
  // Both the number 7 and the null are read as absent, so detail and owner each take their default
  // while the refusal still counts.
  EXPECT_NE(std::get<ActionableNow>(*odd).message.find("(dispatch capacity exhausted; owner: jiv agents gate-status)"),
            std::string::npos);
}

// The gate-status child is the `jiv` stand-in, answering what the test wrote.
class CapacityGate : public ::testing::Test {
 protected:
  // The answers directory has to exist before a test calls answer, which writes a file into it.
  void SetUp() override { fs::create_directories(t::tree() / "fake" / "answers"); }
  void answer(const std::string& text) { t::write_file(t::tree() / "fake" / "answers" / "gate-status", text); }
  // Takes the knobs by value so the fake's directory can be added to each caller's set. The
  // environment scope is a named local so that it is still alive while capacity_gate runs the
  // child.
  std::optional<CapacityVerdict> ask(const CapacityRows& board,
                                     std::map<std::string, std::optional<std::string>> knobs = {}) {
    knobs["JIV_FAKE_DIR"] = (t::tree() / "fake").string();
    t::EnvScope env(knobs);
    return capacity_gate(board, t::fake_bin("jiv").string(), t::tree(), "s", 0);
  }
  std::string calls() { return t::read_file(t::tree() / "fake" / "calls.jsonl"); }
};

TEST_F(CapacityGate, AsksTheSpawnGateOnlyForDispatchRowsAndFailsOpen) {
  answer(R"({"verdict":"refused","reason":"fleet-stop"})");
  CapacityRows none = five_rows();
  // Only the dispatch list is emptied and rows stays full, showing that the early return depends
  // on target_rows alone.
  none.target_rows.clear();
  EXPECT_FALSE(ask(none));
  // Must come before the first call that does reach the child, since that call leaves the log file
  // whose absence is checked here.
  EXPECT_FALSE(fs::exists(t::tree() / "fake" / "calls.jsonl")) << "no dispatch rows: the gate is not asked";
  auto refused = ask(five_rows());
  ASSERT_TRUE(refused);
  EXPECT_NE(std::get<ActionableNow>(*refused).message.find("owner: jiv agents incident status"), std::string::npos);
  EXPECT_NE(calls().find(R"("argv":["agents","gate-status"])"), std::string::npos) << calls();

  // The refusal written at the start is still in place for these two calls, so an empty result
  // comes from the exit code or the garbage output, not from the stored answer.
  EXPECT_FALSE(ask(five_rows(), {{"FAKE_JIV_GATE_EXIT", "1"}, {"FAKE_JIV_GATE_STDERR", "gate down"}}));
  EXPECT_FALSE(ask(five_rows(), {{"FAKE_JIV_GATE_GARBAGE", "not json {"}}));
  // An empty reply fails in the parser, whereas the admit reply below parses well and is turned
  // down by its verdict.
  answer("");
  EXPECT_FALSE(ask(five_rows()));
  answer(R"({"verdict":"admit"})");
  EXPECT_FALSE(ask(five_rows()));
  // A gate that never answers is cut at the read bound.
  loopcheck::read_bounds::arm(300);
  auto hung = ask(five_rows(), {{"FAKE_JIV_GATE_HANG", "1"}});
  // Disarmed straight after the one call that needs the short bound, and before the result is
  // checked, so it does not carry over into later reads.
  loopcheck::read_bounds::disarm();
  EXPECT_FALSE(hung);
}

}  // namespace
}  // namespace jiv::lead_termination
