#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "arms/rundown/rundown_arm.h"
#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"

namespace jiv::rundown::arm {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// The last tick row of the arm in the home's journal.
json_text::Json last_tick(const fs::path& home) {
  // Stays null when no tick row is found, which is why the table test asserts is_object before it
  // indexes the row.
  json_text::Json last;
  const std::string text = event_store::journal_text(home / "events.jsonl", {"control_plane_tick"});
  size_t at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // A last line without a newline moves `at` to the end of the text, so the loop still reads
    // that line and then stops.
    at = nl == std::string::npos ? text.size() : nl + 1;
    auto row = json_text::parse(line);
    if (row && row->is_object() && row->value("type", "") == "control_plane_tick") last = *row;
  }
  return last;
}

TEST(RundownArm, TheVerbsAnswersAsOneTable) {
  const fs::path page = tree() / "pages" / "rundown.md";
  write_file(page, "# rundown\n");
  // The two-byte character sits where a byte count and a character count part. The expected detail
  // is 8 characters of "exit 1: ", 150 x, the accented letter counted as one and 41 y: 200
  // characters in 201 bytes.
  const std::string long_err = std::string(150, 'x') + "\xc3\xa9" + std::string(100, 'y');
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> knobs;
    std::optional<std::string> out;  // answers/org-rundown
    std::uint64_t acted;
    std::string detail;
  } cases[] = {
      {"the last ledger line wins",
       {},
       "lead ledger: /nowhere/first.md\nlead ledger:   " + page.string() + "  \r\nfooter\n",
       1,
       page.string() + " rendered"},
      {"exactly the prefix names an empty path", {}, "lead ledger: \n", 0, "named path missing: "},
      {"the prefix without its space is no candidate", {}, "lead ledger:\n", 0, "ledger printed no path"},
      {"a named path that is not there",
       {},
       "lead ledger: " + (tree() / "gone.md").string() + "\n",
       0,
       "named path missing: " + (tree() / "gone.md").string()},
      {"no line at all", {}, "", 0, "ledger printed no path"},
      {"a failing verb names its last stderr line",
       {{"FAKE_JIV_RUNDOWN_EXIT", "3"}, {"FAKE_JIV_RUNDOWN_STDERR", "first\njiv: needs the front end jiv-py\n\n"}},
       std::nullopt,
       0,
       "exit 3: jiv: needs the front end jiv-py"},
      {"a signal is code -1 with the last stderr line",
       {{"FAKE_JIV_RUNDOWN_KILL", "dying\nlast words\n"}},
       std::nullopt,
       0,
       "exit -1: last words"},
      {"a long detail is cut at 200 characters on a character boundary",
       {{"FAKE_JIV_RUNDOWN_EXIT", "1"}, {"FAKE_JIV_RUNDOWN_STDERR", long_err}},
       std::nullopt,
       0,
       "exit 1: " + std::string(150, 'x') + "\xc3\xa9" + std::string(41, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the answer file and the call log of the case before. Without this, a case with no
    // `out` would still find an old answer, and the call check below could pass on an old line.
    fs::remove_all(tree() / "fake");
    if (c.out) write_file(tree() / "fake" / "answers" / "org-rundown", *c.out);
    jiv::testing::JivStandIn jiv(c.knobs);
    // A home for each case gives it its own journal, so last_tick cannot pick up a row written by
    // another case.
    const fs::path home = tree() / "home" / c.name;
    const Outcome got = emit_one(paths::AgentsHome::at(home), scrape::jiv_bin());
    EXPECT_EQ(got.acted, c.acted);
    EXPECT_EQ(got.detail, c.detail);
    // Only a rendered page counts as acted and leaves no skip reason; the other cases expect
    // "error", even where the verb itself ended well but named no usable path.
    EXPECT_EQ(got.skip_reason, c.acted ? std::nullopt : std::optional<std::string>("error"));
    const auto row = last_tick(home);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["data"]["arm"], "team_ledger");
    EXPECT_EQ(row["data"]["scheduler"], "daemon");
    EXPECT_EQ(row["data"]["acted"], c.acted);
    EXPECT_EQ(row["data"]["interval_s"], 300);
    EXPECT_EQ(row["data"]["detail"], c.detail);
    // What the arm passes, and nothing more.
    const std::string calls = jiv::testing::read_file(tree() / "fake" / "calls.jsonl");
    // The closing bracket in the pattern rules out a further argument after "rundown".
    EXPECT_NE(calls.find(R"(["agents","org","rundown"])"), std::string::npos) << calls;
  }
}

TEST(RundownArm, AVerbThatCannotStartOrHangsEndsAsAnErrorRow) {
  const fs::path home = tree() / "home";
  const Outcome missing = emit_one(paths::AgentsHome::at(home), (tree() / "no-such-jiv").string());
  // Finding the prefix at position 0 is a starts-with check; the system's own words after "spawn:
  // " are left open.
  EXPECT_EQ(missing.detail.rfind("spawn: ", 0), 0u) << missing.detail;
  EXPECT_EQ(missing.skip_reason, "error");

  jiv::testing::JivStandIn jiv(std::map<std::string, std::optional<std::string>>{{"FAKE_JIV_RUNDOWN_HANG", "1"}});
  // The last argument is the time bound in seconds, cut to 1 so that the hanging verb ends soon.
  const Outcome hung = emit_one(paths::AgentsHome::at(home), scrape::jiv_bin(), 1);
  EXPECT_EQ(hung.detail, "exit -1: timed out after 1s");
  EXPECT_EQ(hung.acted, 0u);
  // Both runs share one home, so this also shows that the time-out wrote its own row after the
  // spawn error.
  EXPECT_EQ(last_tick(home)["data"]["detail"], "exit -1: timed out after 1s");
}

// The verb belongs to the outside front end: the real `jiv` without one ends
// in the bootstrap's refusal (no uv to install it with), and the row says so.
TEST(RundownArm, WithoutTheFrontEndTheRowCarriesTheRefusal) {
  jiv::testing::EnvScope env(std::map<std::string, std::optional<std::string>>{
      {"JIV_PY", std::nullopt}, {"JIV_BIN", std::nullopt}, {"PATH", "/usr/bin:/bin"}});
  const Outcome got = emit_one(paths::AgentsHome::at(tree() / "home"), jiv::testing::bin("jiv").string());
  EXPECT_EQ(got.skip_reason, "error");
  // The exit code is left open here; the next check pins the cause by its text.
  EXPECT_EQ(got.detail.rfind("exit ", 0), 0u) << got.detail;
  EXPECT_NE(got.detail.find("could not install uv"), std::string::npos) << got.detail;
}

}  // namespace
}  // namespace jiv::rundown::arm
