/*
 * Tests the summary parser on a table of texts and the sweep itself with scripted callbacks, so no
 * command is run. The `Sweep` helper owns the agents home and the emitter, and records which
 * repositories reached the mode choice and which reached the run. The sweep tests pass the time in
 * as a number and check the stamp file, the journaled events and those two records.
 */
#include "daemon/housekeeping/worktree_sweep.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "daemon/context/context.h"
#include "journal/event_store/journal_text.h"

namespace jiv::daemon::worktree_sweep {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Returns the `data` of each sweep event in journal order. A last line without a newline is still
// read, since `substr` cuts an overlong length at the end.
std::vector<Json> events(const fs::path& journal) {
  std::vector<Json> out;
  std::string text = event_store::journal_text(journal, {"worktree_sweep"});
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (auto row = json_text::parse(text.substr(start, nl - start)); row && (*row)["type"] == "worktree_sweep")
      out.push_back((*row)["data"]);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The third case shows that the first "Summary:" line decides: it lacks the dirty count, so the
// complete line after it is not used. A number one above the uint64_t limit is refused, while the
// limit itself and "+1" are read.
TEST(WorktreeSweepParse, SummaryLines) {
  using C = WorktreeSweepCounts;
  struct Case {
    std::string text;
    std::optional<C> want;
  } cases[] = {
      {"scanning...\nSummary: 2 would archive, 4 kept (clean), 1 dirty\n", C{2, 4, 1, {}, {}}},
      {"  Summary: 3 archived, 5 kept (x), 0 dirty; enumerated 8 judged 8\r\n", C{3, 5, 0, 8, 8}},
      {"Summary: 3 archived, 5 kept (x)\nSummary: 1 archived, 1 kept (y), 1 dirty\n", std::nullopt},
      {"Summary: some would archive, 3 archived, 1 kept (x), 2 dirty", C{3, 1, 2, {}, {}}},
      {"Summary: 18446744073709551616 archived, 1 kept (x), 2 dirty", std::nullopt},
      {"Summary: 18446744073709551615 archived, +1 kept (x), 2 dirty", C{18446744073709551615u, 1, 2, {}, {}}},
      {"Summary: 1 archived, -1 kept (x), 2 dirty", std::nullopt},
      {"summary: 1 archived, 1 kept (x), 2 dirty", std::nullopt},
      {"x Summary: 1 archived, 1 kept (x), 2 dirty", std::nullopt},
      {"Summary: 1 archived, 1 kept (x), 2 dirty, enumerated many", C{1, 1, 2, {}, {}}},
      {"Summary:\xC2\xA0" "4\xE2\x80\x83would archive, 1 kept (x), 0 dirty", std::nullopt},
      {"Summary: a\xE2\x80\x83" "4 archived, 1 kept (x), 0 dirty", C{4, 1, 0, {}, {}}},
      {"", std::nullopt},
  };
  // In the two cases with wide blanks, an em space before "would" hides the phrase, which must
  // start with an ASCII space, so there is no count. An em space before "4" merely separates
  // words, and 4 is read.
  for (const auto& c : cases) EXPECT_EQ(parse_worktree_sweep(c.text), c.want) << c.text;
}

// Called like a function, it runs one sweep on the same home, so a test can call it again and meet
// the stamp left by the call before. The records add up over the calls.
struct Sweep {
  fs::path home = t::tree() / "agents";
  Emitter emitter{home / "events.jsonl", "daemon"};
  std::vector<std::string> decided, ran;
  Sweep() { fs::create_directories(home); }
  // Without callbacks each repository is set to report only and gets a readable summary, so in a
  // due sweep it adds 1 to the result.
  uint64_t operator()(int64_t now, const std::vector<std::string>& repos,
                      std::function<std::variant<bool, SweepDecisionError>(const std::string&)> decide = nullptr,
                      std::function<SweepRunOutput(const std::string&, bool)> run = nullptr) {
    // Records the repository before asking the scripted callback, so a failed decision is listed
    // too.
    Decide d = [&](const std::string& r) -> std::variant<bool, SweepDecisionError> {
      decided.push_back(r);
      return decide ? decide(r) : std::variant<bool, SweepDecisionError>(false);
    };
    Run rn = [&](const std::string& r, bool apply) {
      ran.push_back(r + (apply ? " apply" : " report"));
      return run ? run(r, apply) : SweepRunOutput{"Summary: 0 would archive, 1 kept (x), 0 dirty\n", "", 0};
    };
    return worktree_sweep(home, emitter, now, repos, d, rn);
  }
};

// Tests both sides of the limit: a stamp 21599 seconds old is not due and one 21600 seconds old
// is. The first stamp has white space around it, which shows that it is trimmed before it is read.
TEST(WorktreeSweep, StampGatesTheSweep) {
  Sweep s;
  const int64_t now = 1'800'000'000;
  t::write_file(stamp_path(s.home), " " + std::to_string(now - 21599) + "\n");
  EXPECT_EQ(s(now, {"/r"}), 0u);
  // Not even the mode choice may happen when the sweep is not due, since in real use that already
  // runs a command.
  EXPECT_TRUE(s.decided.empty());
  EXPECT_EQ(t::read_file(stamp_path(s.home)), " " + std::to_string(now - 21599) + "\n") << "not due: left alone";

  t::write_file(stamp_path(s.home), std::to_string(now - 21600));
  EXPECT_EQ(s(now, {"/r"}), 1u);
  EXPECT_EQ(s.decided, std::vector<std::string>{"/r"});
  // The new stamp is the time passed in, without a newline.
  EXPECT_EQ(t::read_file(stamp_path(s.home)), std::to_string(now));

  // A stamp in the future keeps the sweep off; garbage counts as no stamp.
  t::write_file(stamp_path(s.home), std::to_string(now + 100));
  EXPECT_EQ(s(now, {"/r"}), 0u);
  t::write_file(stamp_path(s.home), "soon");
  EXPECT_EQ(s(now, {"/r"}), 1u);
  // The saturating subtraction: the most negative stamp is long ago, not in the future.
  t::write_file(stamp_path(s.home), "-9223372036854775808");
  // Plain subtraction would overflow here. Held at the largest value, the elapsed time is over the
  // period and the sweep runs.
  EXPECT_EQ(s(now, {"/r"}), 1u);
}

// 50000 is over the period of 21600, so without a stamp the sweep is due; it has nothing to
// journal but still starts a new period.
TEST(WorktreeSweep, EmptyListStillRewritesTheStamp) {
  Sweep s;
  EXPECT_EQ(s(50000, {}), 0u);
  EXPECT_EQ(t::read_file(stamp_path(s.home)), "50000");
  EXPECT_TRUE(events(s.home / "events.jsonl").empty());
}

// Each repository name stands for one outcome: a full summary after apply, a report, a non-zero
// exit, no exit code, and a failed mode choice.
TEST(WorktreeSweep, EventShapes) {
  Sweep s;
  auto decide = [](const std::string& r) -> std::variant<bool, SweepDecisionError> {
    if (r == "/orders") return SweepDecisionError{"cannot start: no such file\nmore", std::nullopt};
    return r == "/apply";
  };
  auto run = [](const std::string& r, bool) -> SweepRunOutput {
    if (r == "/apply") return {"Summary: 3 archived, 5 kept (x), 0 dirty, enumerated 8 judged 8\n", "", 0};
    // The summary is well formed and only the exit code is 1, so the expected error must come from
    // the code.
    if (r == "/failed") return {"Summary: 1 archived, 1 kept (x), 0 dirty\n", "boom\r\nsecond", 1};
    if (r == "/killed") return {"", "", std::nullopt};
    return {"Summary: 2 would archive, 4 kept (x), 1 dirty\n", "", 0};
  };
  // Only `/apply` and `/report` give a readable summary, hence 2, though all five are journaled.
  EXPECT_EQ(s(100000, {"/apply", "/report", "/failed", "/killed", "/orders"}, decide, run), 2u);
  auto got = events(s.home / "events.jsonl");
  ASSERT_EQ(got.size(), 5u);
  // The dumped text fixes the order of the fields as well, with the two optional counts after the
  // mode.
  EXPECT_EQ(got[0].dump(), R"({"repo":"/apply","eligible":3,"kept":5,"dirty":0,"mode":"apply-orders","enumerated":8,"judged":8})");
  EXPECT_EQ(got[1].dump(), R"({"repo":"/report","eligible":2,"kept":4,"dirty":1,"mode":"report-only"})");
  EXPECT_EQ(got[2].dump(),
            R"({"repo":"/failed","mode":"report-only","error":"unreadable-summary","exit_code":1,"stderr":"boom"})");
  EXPECT_EQ(got[3].dump(),
            R"({"repo":"/killed","mode":"report-only","error":"unreadable-summary","exit_code":null,"stderr":""})");
  EXPECT_EQ(got[4].dump(),
            R"({"repo":"/orders","error":"unreadable-orders","exit_code":null,"stderr":"cannot start: no such file"})");
  // `/orders` is missing here because a repository whose mode choice failed is not run.
  EXPECT_EQ(s.ran, (std::vector<std::string>{"/apply apply", "/report report", "/failed report", "/killed report"}));
}

}  // namespace
}  // namespace jiv::daemon::worktree_sweep
