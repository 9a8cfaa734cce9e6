/*
 * Feeds hand-made daemon results to the formatter and compares the exact text, the standard error
 * output and the exit codes. One test calls the text function directly; the others go through the
 * full outcome handling and capture the streams it writes to. The cases sit in tables, and a trace
 * names the failing row. The verbs used are stop, rm and ask, whose text does not depend on the
 * output switches.
 */
#include "client/rpc/result_format.h"

#include <gtest/gtest.h>

namespace jiv::result_format {
namespace {

// The one-line answers print stored ids and turn names; a control character in
// one is shown as an escape, and the rest of the line stays as it was.
TEST(ResultFormat, StoredTextInAnswersIsShownNotSent) {
  request::OutputSwitches sw;
  struct Case {
    std::string verb;
    Json result;
    std::string want;
  };
  // In these strings "\x1b" is the real control byte and "\\x1b" the four visible characters
  // expected in its place. The stop row with the pids 41 and 42 gains a suffix naming them, while
  // the row whose pids hold text gains none. In the refused stop the interrupt text stands as the
  // reason, so it must be escaped as well.
  const Case cases[] = {
      {"stop", Json{{"stopped", true}, {"short_id", "ab\x1b[2J"}, {"interrupt", "t\x07"}},
       "stopped: a (ab\\x1b[2J) (turn t\\x07)"},
      {"stop", Json{{"stopped", true}, {"short_id", "ab12"}}, "stopped: a (ab12)"},
      {"stop",
       Json{{"stopped", true}, {"short_id", "ab12"}, {"interrupt", "t1"}, {"stopped_by", "pid"}, {"pids", {41, 42}}},
       "stopped: a (ab12) (turn t1) (ended pid 41, 42 after the stop ask)"},
      {"stop", Json{{"stopped", true}, {"stopped_by", "pid"}, {"pids", {"x"}}}, "stopped: a"},
      {"rm", Json{{"harness", "codex"}, {"harness_removed", false}, {"harness_row_id", "r\x1b[2J"},
                  {"harness_reason", "busy"}},
       "removed: a (jiv only; codex row r\\x1b[2J survives: busy)"},
      {"stop", Json{{"stopped", false}, {"interrupt", "t\x1b]0;x\x07"}},
       "stop refused: a is still running (t\\x1b]0;x\\x07)"},
      {"ask", Json{{"created", true}, {"short_id", "c\rd"}}, "c\\rd"},
      {"ask", Json{{"status", "in_flight"}, {"turn_id", "u\x1b[H"}},
       "in flight: turn u\\x1b[H is still driving; the reply surfaces via agent_ask_done"},
  };
  for (const auto& c : cases) {
    // Prints the failing row's JSON, since several rows share the verb stop.
    SCOPED_TRACE(c.result.dump());
    EXPECT_EQ(format_success(c.verb, "a", c.result, sw), c.want);
  }
}

// An error answer names stored rows; its control characters are escaped while the
// line breaks a message may hold on purpose stay.
TEST(ResultFormat, ErrorAnswersShowControlsAndKeepLineBreaks) {
  request::OutputSwitches sw;
  // The message mixes two control bytes with a line feed, so one string shows both treatments.
  Result<protocol::Response, client::ClientError> outcome =
      protocol::Response::err(1, protocol::ErrorCode::internal, "no agent \x1b]0;pwned\x07\nsecond line");
  ::testing::internal::CaptureStderr();
  // The verb plays no part here: an error answer returns before any formatting by verb.
  int code = handle_outcome("stop", "a", outcome, sw);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "jiv-agents: no agent \\x1b]0;pwned\\x07\nsecond line\n");
  // The exact number comes from the usage table, so this test only requires a failure.
  EXPECT_NE(code, 0);
}

// A removal that dropped the row while a part of the agent may live on says so
// and fails; one that left nothing behind succeeds.
TEST(ResultFormat, ARemovalThatLeavesAProcessRunningSaysWhereAndFails) {
  request::OutputSwitches sw;
  // Even with JSON asked for, the warning must reach standard error.
  sw.json = true;
  struct Case {
    const char* name;
    Json result;
    int code;
    std::string err;
  };
  // Used both in a result and in its expected message, so the reason must be passed on whole.
  const std::string why = "pane row carries no verified pid; no codex rollout located for session s";
  // No row has harness_removed, so the code depends on the pane alone. The first row carries a
  // reason that is ignored because the pane was removed, and in the third a null pane_removed is
  // not the same as false. The row for pane 4 contains "already absent" but also a live pid, so it
  // must still fail.
  const Case cases[] = {
      {"pane stopped", Json{{"pane_session", "main"}, {"pane_id", 3}, {"pane_removed", true}, {"pane_reason", "x"}}, 0,
       ""},
      {"pane already gone",
       Json{{"pane_session", "main"},
            {"pane_id", 3},
            {"pane_removed", false},
            {"pane_reason", "mux pane already absent"}},
       0, ""},
      {"no pane", Json{{"pane_session", nullptr}, {"pane_id", nullptr}, {"pane_removed", nullptr}}, 0, ""},
      {"pane stop unproven",
       Json{{"pane_session", "main"}, {"pane_id", 3}, {"pane_removed", false}, {"pane_reason", why}}, 21,
       "jiv-agents: agent a was removed from the registry, but its process may still run in mux pane main:3: " + why +
           "\n"},
      {"a pane noted absent while its process lived on",
       Json{{"pane_session", "main"},
            {"pane_id", 4},
            {"pane_removed", false},
            {"pane_reason", "pane main:4 (child 9) already absent; pid 9 still alive"}},
       21,
       "jiv-agents: agent a was removed from the registry, but its process may still run in mux pane main:4: pane "
       "main:4 (child 9) already absent; pid 9 still alive\n"},
      {"no pane recorded",
       Json{{"pane_session", nullptr},
            {"pane_id", nullptr},
            {"pane_removed", false},
            {"pane_reason", "pid 9 still alive"}},
       21,
       "jiv-agents: agent a was removed from the registry, but its process may still run in mux pane "
       "unknown:unknown: pid 9 still alive\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<protocol::Response, client::ClientError> outcome = protocol::Response::ok(1, c.result);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both captures have to be ended in every pass, because the test library allows one open
    // capture per stream. The receipt on standard output is dropped here and checked in the next
    // test.
    int code = handle_outcome("rm", "a", outcome, sw);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(err, c.err);
  }
}

// A removal prints its receipt line, not the daemon's answer, and keeps its exit codes.
TEST(ResultFormat, ARemovalPrintsItsReceiptLine) {
  request::OutputSwitches sw;
  // Shows that --json does not replace the receipt with the raw answer.
  sw.json = true;
  struct Case {
    Json result;
    std::string out;
    int code;
  };
  // The rows have no pane members, so 21 can only come from the harness. "rm exited 1" means the
  // row survives and gives 21; "index row already absent" gives 0. The empty object reports no
  // failure at all and gives the shortest receipt.
  const Case cases[] = {
      {Json{{"harness", "claude"}, {"harness_removed", true}, {"harness_session_id", "u-1"}},
       "removed: a (jiv + claude)\nthe claude session record was the resume handle; the transcript stays on disk.\n"
       "reverse it with: jiv agents adopt u-1 --cross-project\n",
       0},
      {Json{{"harness", "claude"}, {"harness_removed", false}, {"harness_row_id", "ab12"}, {"harness_reason", "rm exited 1"}},
       "removed: a (jiv only; claude row ab12 survives: rm exited 1)\n", 21},
      {Json{{"harness", "codex"}, {"harness_removed", false}, {"harness_reason", "index row already absent"}},
       "removed: a (jiv; codex row already absent)\n", 0},
      {Json::object(), "removed: a\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result.dump());
    Result<protocol::Response, client::ClientError> outcome = protocol::Response::ok(1, c.result);
    ::testing::internal::CaptureStdout();
    int code = handle_outcome("rm", "a", outcome, sw);
    // The first receipt spans three lines, so this also checks that its inner line breaks are not
    // escaped and that one more is added at the end.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(code, c.code);
  }
}

}  // namespace
}  // namespace jiv::result_format
