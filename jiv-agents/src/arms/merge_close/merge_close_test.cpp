#include "arms/merge_close/merge_close.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::merge_close {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Opt = std::optional<std::string>;

// The summary reading, over the outputs a reconcile can print.
TEST(MergeClose, TheOutcomeOfASummaryAsOneTable) {
  // Longer than the detail may be: "reconcile: " takes 11 of the 200 characters kept, so 189 of
  // these 300 remain in the expected text.
  const std::string long_error(300, 'e');
  struct Case {
    const char* name;
    ReconcileResult result;
    CloseOutcome want;
  };
  // A skip reason is absent once something closed, even beside a failure: one close and one
  // failure give acted 1 and no reason. With nothing closed, failures or evidence failures give
  // "failures", while a failed catch-up changes the detail alone and the reason stays
  // "none_to_close". A held flight wins over a closed list in the same object, so its acted count
  // is 0.
  const Case cases[] = {
      {"three closed", std::string(R"({"closed":["a","b","c"],"failures":[]})"),
       {"closed=3 promise_unmet=0 failures=0", std::nullopt, 3}},
      {"none to close", std::string(R"({"closed":[]})"), {"closed=0 promise_unmet=0 failures=0", "none_to_close", 0}},
      {"a failure without a PR", std::string(R"({"closed":[],"failures":[{"node_id":"n-1","pr_number":0,"error":"boom"}]})"),
       {"closed=0 promise_unmet=0 failures=1; first: n-1 PR -: boom", "failures", 0}},
      {"a failure with a PR beside a close",
       std::string(R"({"closed":["x"],"promise_unmet":[1,2],"failures":[{"node_id":"n-2","pr_number":17,"error":"gone"}]})"),
       {"closed=1 promise_unmet=2 failures=1; first: n-2 PR #17: gone", std::nullopt, 1}},
      {"a failure with nothing readable", std::string(R"({"closed":[],"failures":[{"pr_number":-3}]})"),
       {"closed=0 promise_unmet=0 failures=1; first: ? PR ?: ?", "failures", 0}},
      {"evidence failures alone", std::string(R"({"closed":[],"supersession_evidence_failures":[{}]})"),
       {"closed=0 promise_unmet=0 failures=0 evidence_failures=1", "failures", 0}},
      {"a failed catch-up", std::string(R"({"closed":[],"sync_catchup":{"outcome":"failed","detail":"remote down"}})"),
       {"closed=0 promise_unmet=0 failures=0; sync_catchup=failed: remote down", "none_to_close", 0}},
      {"a catch-up that went well", std::string(R"({"closed":[],"sync_catchup":{"outcome":"ok","detail":"x"}})"),
       {"closed=0 promise_unmet=0 failures=0", "none_to_close", 0}},
      {"held, bare", std::string(R"({"held":true,"holder":"pid 12"})"), {"flight held by pid 12 for 0s", "held", 0}},
      {"held with key and time", std::string(R"({"held":true,"key":"reconcile:all","held_for_s":42,"closed":["a"]})"),
       {"flight reconcile:all held by unknown for 42s", "held", 0}},
      {"empty output", std::string("  \n"), {"unreadable reconcile json: <empty>", "error", 0}},
      {"text", std::string("oops\n"), {"unreadable reconcile json: oops", "error", 0}},
      {"no closed list", std::string(R"({"closed":3})"), {R"(unreadable reconcile json: {"closed":3})", "error", 0}},
      {"an array", std::string("[1]"), {"unreadable reconcile json: [1]", "error", 0}},
      {"an error", ReconcileResult(Err(std::string("exit 1: bad"))), {"reconcile: exit 1: bad", "error", 0}},
      {"a long error", ReconcileResult(Err(long_error)), {("reconcile: " + long_error).substr(0, 200), "error", 0}},
  };
  // Whole outcomes are compared through the defaulted equality, so detail, reason and count must
  // all match; the case name tells which row of the table failed.
  for (const auto& c : cases) EXPECT_EQ(outcome_from_reconcile(c.result), c.want) << c.name;
}

TEST(MergeClose, TheStandardErrorSummary) {
  struct Case {
    const char* err;
    const char* want;
  };
  // The first two cases have five lines whose last repeats one of the first two, so nothing is
  // added after them and the middle lines are dropped. In the third, blank lines are not counted,
  // which makes c the last of three lines and not a repeat.
  const Case cases[] = {
      {"a\nb\nc\nd\na\n", "a | b"},
      {"a\nb\nc\nd\nb", "a | b"},
      {"a\n\nb\n\nc\n", "a | b | c"},
      {"only\n", "only"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stderr_summary(c.err), c.want) << c.err;
}

// A log that does not exist opens as a failed stream and reads as an empty string, which is what
// the paused test relies on to show that nothing ran.
std::string calls() {
  std::ifstream in(t::tree() / "fake" / "calls.jsonl");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The real reconcile run over the `jiv` stand-in, with the answer, exit status
// and standard error each case chooses; the tick row says what came of it.
TEST(MergeClose, APassOverTheStandIn) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    Opt answer;
    CloseOutcome want;
  };
  // Exit 4 is accepted when the output is a JSON object; with other text it becomes an error that
  // quotes standard error. A death by signal reads as exit -1 with nothing after the colon, since
  // no standard error was written.
  const Case cases[] = {
      {"three closed", {}, R"({"closed":["a","b","c"],"failures":[]})", {"closed=3 promise_unmet=0 failures=0", std::nullopt, 3}},
      {"the stand-in's own empty summary", {}, std::nullopt, {"closed=0 promise_unmet=0 failures=0", "none_to_close", 0}},
      {"empty output", {}, "", {"unreadable reconcile json: <empty>", "error", 0}},
      {"exit 4 with an object",
       {{"FAKE_JIV_RECONCILE_EXIT", "4"}, {"FAKE_JIV_RECONCILE_STDOUT", R"({"closed":["a"]})"}},
       std::nullopt,
       {"closed=1 promise_unmet=0 failures=0", std::nullopt, 1}},
      {"exit 4 with text",
       {{"FAKE_JIV_RECONCILE_EXIT", "4"}, {"FAKE_JIV_RECONCILE_STDOUT", "not json"}, {"FAKE_JIV_RECONCILE_STDERR", "locked\n"}},
       std::nullopt,
       {"reconcile: exit 4: locked", "error", 0}},
      {"five stderr lines",
       {{"FAKE_JIV_RECONCILE_EXIT", "2"}, {"FAKE_JIV_RECONCILE_STDERR", "one\ntwo\nthree\nfour\none\n"}},
       std::nullopt,
       {"reconcile: exit 2: one | two", "error", 0}},
      {"a death by signal", {{"FAKE_JIV_RECONCILE_CRASH", "1"}}, std::nullopt, {"reconcile: exit -1: ", "error", 0}},
  };
  for (const auto& c : cases) {
    // The call log and the journal live under these two directories. Left in place, an earlier
    // case's call or tick row could satisfy the searches below.
    fs::remove_all(t::tree() / "fake");
    fs::remove_all(t::tree() / "home");
    if (c.answer) t::write_file(t::tree() / "fake" / "answers" / "reconcile", *c.answer);
    t::JivStandIn jiv(c.knobs);
    const auto home = paths::AgentsHome::at(t::tree() / "home" / "agents");
    EXPECT_EQ(emit_one(home, loops_pause::DispatchPause::clear()), c.want) << c.name;
    // The log is searched for the exact argument list, so a changed, added or reordered argument
    // fails here even when the outcome is right.
    EXPECT_NE(calls().find(R"("argv":["backlog","reconcile","--json"])"), std::string::npos) << c.name << calls();
    const std::string rows = event_store::journal_text(home.path() / "events.jsonl", {"control_plane_tick"});
    // An ordered object keeps the keys as written here, and the search below is on dumped text, so
    // this order has to match the order in which the row is journaled.
    nlohmann::ordered_json want_data = {{"arm", "merge_close"},
                                        {"scheduler", "daemon"},
                                        {"acted", c.want.acted},
                                        {"interval_s", 900},
                                        {"skip_reason", c.want.skip_reason ? nlohmann::ordered_json(*c.want.skip_reason)
                                                                           : nlohmann::ordered_json(nullptr)},
                                        {"detail", c.want.detail}};
    // The leading key and the complete object are matched as one string, so an extra field inside
    // the row's data would fail as well.
    EXPECT_NE(rows.find("\"data\":" + want_data.dump()), std::string::npos) << c.name << "\n" << rows;
  }
}

TEST(MergeClose, AHungReconcileEndsAtItsBoundAndAMissingOneCannotStart) {
  {
    // A bound of one second replaces the default 900, so the hang ends quickly and the bound
    // appears in the message as "1s".
    t::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_RECONCILE_HANG", "1"}});
    EXPECT_EQ(outcome_from_reconcile(run_reconcile(1)),
              (CloseOutcome{"reconcile: exit -1: timed out after 1s", "error", 0}));
  }
  // Pointing the program path at a file that does not exist makes the start itself fail, which
  // must read differently from a program that ran and exited badly.
  t::EnvScope env({{"JIV_BIN", (t::tree() / "no-such-jiv").string()}});
  auto r = run_reconcile(5);
  ASSERT_FALSE(r);
  // Just the prefix is compared, because the words after it describe the system's own error.
  EXPECT_EQ(r.error().rfind("spawn: ", 0), 0u) << r.error();
}

// While dispatch is paused no program runs; the row says why.
TEST(MergeClose, APausedDispatchRunsNothing) {
  using loops_pause::DispatchPause;
  struct Case {
    DispatchPause pause;
    CloseOutcome want;
  };
  // The fleet stop's detail is built from its generation and reason: 7 and "all: drill" give
  // "fleet incident stopped at generation 7: all: drill". An unreadable incident record also stops
  // the pass, under a reason of its own.
  const Case cases[] = {
      {DispatchPause::loops_paused("paused", "loops paused by ops: upgrade"), {"loops paused by ops: upgrade", "loops_paused", 0}},
      {DispatchPause::fleet_stop("all: drill", {"spawns"}, 7),
       {"fleet incident stopped at generation 7: all: drill", "fleet_stop", 0}},
      {DispatchPause::unavailable("bad record"), {"fleet incident state unreadable: bad record", "fleet_stop_unavailable", 0}},
  };
  t::JivStandIn jiv;
  const auto home = paths::AgentsHome::at(t::tree() / "home" / "agents");
  for (const auto& c : cases) {
    int runs = 0;
    // The counting runner shows that the gate is checked before the runner is called; it would
    // have returned output, so a count of 0 cannot come from a failed run.
    EXPECT_EQ(emit_one_with(home, c.pause, [&] { ++runs; return ReconcileResult(std::string("{}")); }), c.want);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(emit_one(home, c.pause), c.want);
  }
  // This covers the emit_one passes, which use the real runner and so are not seen by the counter
  // above.
  EXPECT_EQ(calls(), "") << "no program ran";
  const std::string rows = event_store::journal_text(home.path() / "events.jsonl", {"control_plane_tick"});
  // A skipped pass still has to leave a row, with acted 0 and the reason, so that a paused arm can
  // be told from one that did not tick.
  EXPECT_NE(rows.find(R"("acted":0,"interval_s":900,"skip_reason":"loops_paused","detail":"loops paused by ops: upgrade")"),
            std::string::npos)
      << rows;
}

}  // namespace
}  // namespace jiv::merge_close
