/*
 * Feeds failure_cause small literal logs and checks the record it gives back. ask builds the
 * request, and two tables run through it: one for which recogniser answers, one for which part of
 * the log is read. The other tests cover the length cut, malformed requests and direct calls to
 * finished and panic_cause. Table rows print their name on a mismatch, which is how a failing row
 * is found.
 */
#include "github/facts/failure_cause.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/regex/regex_engine.h"

namespace jiv::pr_status_facts {
namespace {

using json_text::Json;

// A null window is left out of the request altogether, so a row with nullptr tests a missing key,
// not a null value.
Json ask(std::string log, Json window = nullptr, std::optional<std::string> step = std::nullopt) {
  Json req = Json::object({{"log", std::move(log)}});
  if (step) req["step"] = *step;
  if (!window.is_null()) req["window"] = std::move(window);
  return failure_cause(req);
}

// No row gives a step or a window, so the block starts at the log's first line, and the expected
// source shows which recogniser answered.
TEST(FailureCause, TheLadderOfRecognisers) {
  struct Case {
    std::string name, log;
    // Held as Json, not as a string, so that a row can expect null.
    Json cause;
    std::string source;
  };
  // Every log but the empty one ends in a newline and so splits into a last empty line, which must
  // not become the "tail" answer. The error-line rows put a later, competing hit after the
  // expected one where line order is what they test.
  const std::vector<Case> cases = {
      {"an empty log", "", nullptr, "tail"},
      {"the last line that is not noise", "building\n::debug::x\n##[group]Run\nlinked ok\n\n##[endgroup]\n",
       "linked ok", "tail"},
      {"nothing from the exit line on",
       "compiling\nlast words\n##[error]Process completed with exit code 1.\nerror: after\n", "last words", "tail"},
      {"a cancelled operation ends the block too", "one\n##[error]The operation was canceled.\nERROR later\n", "one",
       "tail"},
      // The block holds no empty line, so the message runs on to a note or the end.
      {"a cargo test with its panic line",
       "test a::b ... ok\ntest net::t[1]:x ... FAILED\n"
       "thread 'net::t[1]:x' (123) panicked at src/net.rs:42:7:\n  left != right  \nsecond line\n\nafter\n",
       "test net::t[1]:x panicked at src/net.rs:42: left != right second line after", "cargo"},
      {"the name is matched literally",
       "test a.b ... FAILED\nthread 'axb' panicked at src/x.rs:1:1:\nboom\n",
       "test a.b FAILED (its panic line was not in the block)", "cargo"},
      {"a panic message stops at a note",
       "thread 'main' panicked at src/main.rs:9:5:\nindex out of range\nnote: run with RUST_BACKTRACE=1\n",
       "panicked at src/main.rs:9: index out of range", "cargo"},
      {"a panic line with an empty message",
       "thread 'main' panicked at src/main.rs:9:5:\nstack backtrace:\n", "panicked at src/main.rs:9: ", "cargo"},
      {"pytest E lines with notes last",
       "FAILED tests/test_x.py::test_y - boom\nE   note: first note\nE     assert 1 == 2\nE    \nother\nE   late\n",
       "FAILED tests/test_x.py::test_y: assert 1 == 2 | note: first note", "pytest"},
      {"pytest with only notes", "FAILED a.py::t\nE  note: only\n", "FAILED a.py::t: note: only", "pytest"},
      {"pytest without E lines", "FAILED cli/a.py::t\nsummary\n", "FAILED a.py::t", "pytest"},
      // A trimmed "E" alone is no E line: the E lines start after it.
      {"a bare E is no E line", "FAILED a.py::t\nE  \nE   late\n", "FAILED a.py::t: late", "pytest"},
      {"the first error-looking line, in line order",
       "warming up\nsomething Error: wrong case\nERROR big\n", "something Error: wrong case", "error_line"},
      {"an earlier line of a later pattern wins", "x ERROR y\nerror: z\n", "x ERROR y", "error_line"},
      {"a lint code", "src/a.py:1:1: F401 unused\nerror: later\n", "src/a.py:1:1: F401 unused", "error_line"},
      {"a traceback", "Traceback (most recent call last)\n  File x\n", "Traceback (most recent call last)",
       "error_line"},
      {"assertion error", "raise AssertionError\nend\n", "raise AssertionError", "error_line"},
      {"errors: is not error:", "no errors: found\nend\n", "end", "tail"},
  };
  for (const auto& c : cases) {
    Json got = ask(c.log);
    EXPECT_EQ(got["cause"], c.cause) << c.name;
    EXPECT_EQ(got["source"], c.source) << c.name;
    // All causes in the table are far below 480 characters, so none may be marked as cut.
    EXPECT_EQ(got["truncated"], false) << c.name;
  }
}

// One log serves all rows, and its texts differ from line to line, so the cause alone tells where
// the block began and ended. "error: in build" means it reached back to the first section, "error:
// first test" that it began after that, and "last of test" that no error line was inside and the
// last line answered.
TEST(FailureCause, TheStepsPartOfTheLog) {
  // The stamps rise by one second a line, with two unstamped lines in between. The fail-fast line
  // at second 06 is the cut when no window is given, which leaves the error at 07 out.
  const std::string log =
      "2026-01-01T00:00:00Z ##[group]build\n"
      "2026-01-01T00:00:01Z error: in build\n"
      "2026-01-01T00:00:02Z ##[group]test\n"
      "2026-01-01T00:00:03Z error: first test\n"
      "=== test ===\n"
      "2026-01-01T00:00:04Z unstamped follows\n"
      "no stamp here\n"
      "2026-01-01T00:00:05Z last of test\n"
      "2026-01-01T00:00:06Z step failed, stopping (fail-fast): test\n"
      "2026-01-01T00:00:07Z error: after the cut\n";
  struct Case {
    std::string name;
    Json window;
    std::optional<std::string> step;
    Json cause;
  };
  // In the inclusive pair, an end of 00:00:06 is widened to 07, and a window ignores the fail-fast
  // cut, so the error at 07 is read. In the row with a next step, completion at 09 first gives an
  // end of 10; the entry with a bad start and the number 7 are passed over, and the start at 05
  // lowers the end to 05.
  const std::vector<Case> cases = {
      {"no step and no window: up to the cut", nullptr, std::nullopt, "error: in build"},
      // The later of two headers of the step starts the block.
      {"the step's last header", nullptr, "test", "last of test"},
      {"a step with no header reads from the start", nullptr, "deploy", "error: in build"},
      {"a window pair, the end inclusive", Json::array({"2026-01-01T00:00:04Z", "2026-01-01T00:00:06Z"}),
       std::nullopt, "error: after the cut"},
      {"lines outside the window are out even before the cut",
       Json::array({"2026-01-01T00:00:03Z", "2026-01-01T00:00:03Z"}), "build", "error: first test"},
      {"unstamped lines between stamped ones stay",
       Json::array({"2026-01-01T00:00:04Z", "2026-01-01T00:00:04.5Z"}), std::nullopt, "last of test"},
      {"no stamped line inside: an empty block", Json::array({"2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z"}),
       std::nullopt, nullptr},
      {"a pair of one is no window", Json::array({"2026-01-01T00:00:04Z"}), std::nullopt,
       "error: in build"},
      {"an end that does not parse is no window", Json::array({"2026-01-01T00:00:04Z", "soon"}), std::nullopt,
       "error: in build"},
      {"steps: the failed step up to the next step's start",
       Json::parse(R"([{"conclusion":"success","started_at":"2026-01-01T00:00:00Z","completed_at":"2026-01-01T00:00:02Z"},
                       {"conclusion":"failure","started_at":"2026-01-01T00:00:04Z","completed_at":"2026-01-01T00:00:09Z"},
                       {"conclusion":"skipped","started_at":"bad"},
                       7,
                       {"conclusion":"skipped","started_at":"2026-01-01T00:00:05Z"}])"),
       std::nullopt, "last of test"},
      {"a next step starting in the completion second keeps that second",
       Json::parse(R"([{"conclusion":"failure","started_at":"2026-01-01T00:00:03Z","completed_at":"2026-01-01T00:00:04Z"},
                       {"conclusion":"skipped","started_at":"2026-01-01T00:00:04Z"}])"),
       std::nullopt, "error: first test"},
      {"the first failed step without a completion: no window",
       Json::parse(R"([{"conclusion":"failure","started_at":"2026-01-01T00:00:03Z"},
                       {"conclusion":"failure","started_at":"2026-01-01T00:00:07Z","completed_at":"2026-01-01T00:00:07Z"}])"),
       std::nullopt, "error: in build"},
      {"a conclusion in capitals is no failure",
       Json::parse(R"([{"conclusion":"FAILURE","started_at":"2026-01-01T00:00:07Z","completed_at":"2026-01-01T00:00:07Z"}])"),
       std::nullopt, "error: in build"},
  };
  // ask takes its log by value, so each row works on a copy and the shared text stays whole.
  for (const auto& c : cases) EXPECT_EQ(ask(log, c.window, c.step)["cause"], c.cause) << c.name;
}

TEST(FailureCause, CausesAreCutAt480Characters) {
  // Two-byte characters: the cut counts characters, never splitting one.
  const std::string e = "\xc3\xa9";
  // The 480 characters take 960 bytes, so a limit counted in bytes would already cut this one.
  std::string exact, over;
  for (int i = 0; i < 480; ++i) exact += e;
  // One character past the limit: 481 less 480 gives the "+1" in the expected note.
  over = exact + "x";
  // The text is a single line that no recogniser knows, so it comes back whole as the last line of
  // the block.
  Json whole = ask(exact);
  EXPECT_EQ(whole["cause"], exact);
  EXPECT_EQ(whole["truncated"], false);
  Json cut = ask(over);
  EXPECT_EQ(cut["cause"], exact + " [+1 chars cut]");
  EXPECT_EQ(cut["truncated"], true);
  // Comparing the dumped text also pins that a missing cause keeps its key, with null as the
  // value.
  EXPECT_EQ(finished(std::nullopt, "tail").dump(), R"({"cause":null,"source":"tail","truncated":false})");
  // A request that is no object, or a log that is no text, reads as empty.
  EXPECT_EQ(failure_cause(Json::array()).dump(), R"({"cause":null,"source":"tail","truncated":false})");
  EXPECT_EQ(failure_cause(Json::parse(R"({"log":5})"))["cause"], nullptr);
}

TEST(FailureCause, PanicCauseReadsTheFirstMatchingLine) {
  // The same pattern failure_cause uses for a panic in any thread. The thread's name is not
  // captured, which keeps the file in group 1 and the line in group 2.
  auto re = regex::Regex::compile(R"(^thread '[^']*'(?:\s*\(\d+\))?\s*panicked at (.+?):(\d+):\d+:)");
  // Stops the test here if the pattern did not compile, since it is dereferenced next.
  ASSERT_TRUE(re);
  // The line before the panic must be passed over, "msg one" must lose its outer blanks, and
  // "more" must stay out because the note ends the message.
  auto rec = panic_cause("x\nthread 'a' panicked at f.rs:3:1:\n msg one \nmsg two\nnote: n\nmore", *re);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->file, "f.rs");
  EXPECT_EQ(rec->line, "3");
  EXPECT_EQ(rec->message, "msg one msg two");
  // Without a matching line there is no record at all, not one with empty fields.
  EXPECT_FALSE(panic_cause("no panic", *re));
}

}  // namespace
}  // namespace jiv::pr_status_facts
