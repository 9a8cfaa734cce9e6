// The health history: where it lies, the append with its retention and its
// damaged-file handling, concurrent appends, and the trend read back.
#include "backlog/triage_health/history.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "base/time_text/time_text.h"

namespace jiv::backlog::triage_health {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = json_text::Json;
using time_text::testing::FixedClock;

// 2026-01-10T00:00:00Z
const time_text::Clock::time_point kHistoryNow{std::chrono::seconds(1'768'003'200)};

// Cuts the file at its newlines. Text after the last newline is not returned, but `start` then
// stays short of the size and the expectation fails, so a half-written last line cannot pass
// unseen. An empty file gives no lines and passes.
std::vector<std::string> history_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = t::read_file(p), line;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "every line ends in a newline";
  return out;
}

// Builds a record line by hand, compact and in a fixed member order, so a kept line can be
// compared byte for byte. The stamp goes in unescaped and must hold no quote or backslash.
std::string rec(const std::string& stamp, int ideas) {
  return R"({"timestamp":")" + stamp + R"(","scope":"s","report":{"idea_pile_depth":)" + std::to_string(ideas) +
         R"(},"breaches":[]})";
}

class History : public ::testing::Test {
 protected:
  // Two directories below the tree, so an append must make the parents itself unless the test has
  // done so.
  fs::path path() { return t::tree() / "h" / "dir" / "health-history.jsonl"; }
  Json report(int ideas = 1) { return Json::parse(R"({"scope":"proj","idea_pile_depth":)" + std::to_string(ideas) + "}"); }
  // Appends one record with one breach and returns exactly what was printed to stderr meanwhile;
  // an empty result means that nothing was reported.
  std::string append(uint64_t retain = 90) {
    ::testing::internal::CaptureStderr();
    append_history(report(), {Json::parse(R"({"key":"k"})")}, path(), retain);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(History, PathResolution) {
  // The variable is cleared first, since it outranks the configuration and a value from the outer
  // environment would decide every case below.
  t::EnvScope none("JIV_HEALTH_HISTORY", std::nullopt);
  const fs::path state = t::tree() / "state";
  t::EnvScope st("JIV_STATE_DIR", state.string());
  EXPECT_EQ(history_path(Json::object()), state / "history" / "health-history.jsonl");
  // A path of the wrong type is passed over just like the empty text in the next case, and the
  // state root decides.
  EXPECT_EQ(history_path(Json::parse(R"({"history":{"path":7}})")), state / "history" / "health-history.jsonl");
  EXPECT_EQ(history_path(Json::parse(R"({"history":{"path":""}})")), state / "history" / "health-history.jsonl");
  EXPECT_EQ(history_path(Json::parse(R"({"history":{"path":"rel/h.jsonl"}})")), fs::path("rel/h.jsonl"));
  {
    // An empty variable counts as unset, so the configured path is expected here rather than an
    // empty one.
    t::EnvScope empty("JIV_HEALTH_HISTORY", "");
    EXPECT_EQ(history_path(Json::parse(R"({"history":{"path":"c.jsonl"}})")), fs::path("c.jsonl"));
  }
  // The value comes back as written: the tilde is not expanded.
  t::EnvScope env("JIV_HEALTH_HISTORY", "~/x.jsonl");
  EXPECT_EQ(history_path(Json::parse(R"({"history":{"path":"c.jsonl"}})")), fs::path("~/x.jsonl"));
}

TEST_F(History, FirstAppendMakesTheDirectoriesAndOneLine) {
  // The extra 750 ms show that the stamp is cut to whole seconds: 00:00:00.750 is written as
  // 00:00:00Z.
  FixedClock clock(kHistoryNow + std::chrono::milliseconds(750));
  EXPECT_EQ(append(), "");
  auto lines = history_lines(path());
  ASSERT_EQ(lines.size(), 1u);
  // The record repeats the report's `scope` at its top level while the report itself stays whole.
  EXPECT_EQ(lines[0], R"({"timestamp":"2026-01-10T00:00:00Z","scope":"proj","report":{"scope":"proj","idea_pile_depth":1},"breaches":[{"key":"k"}]})");
  // The new directory must be open to its owner alone.
  EXPECT_EQ(t::mode_of(path().parent_path()) & 0777, 0700u);
}

// Each case writes an earlier file, appends once at the fixed time, then checks stderr, the backup
// and the surviving lines.
TEST_F(History, RetentionAndDamage) {
  struct Case {
    const char* why;
    std::string before;
    uint64_t retain;
    std::vector<std::string> kept;  // earlier lines kept, in order (the new record follows)
    const char* err;                // stderr, with {p} for the path and {b} for the backup
    bool backup;
  };
  // Ninety days before 2026-01-10T00:00:00Z is 2025-10-12T00:00:00Z. `edge` lies exactly on that
  // cut-off and `past_edge` one millisecond before it. `offset` is 2026-01-09T00:00:00Z in another
  // zone and must be kept in its own spelling.
  const std::string fresh = rec("2026-01-09T00:00:00Z", 1), old = rec("2025-09-01T00:00:00Z", 2),
                    offset = rec("2026-01-09T02:00:00+02:00", 3), edge = rec("2025-10-12T00:00:00Z", 4),
                    past_edge = rec("2025-10-11T23:59:59.999Z", 5);
  // A backup is expected when no line could be read as a record, or when the file is not UTF-8. In
  // the latter case even its good second line is not carried over, and no dropped lines are
  // counted. Records that are merely too old vanish without a message or a backup.
  for (const Case& c : std::vector<Case>{
           {"two good and one garbage", fresh + "\n" + "garbage\n" + offset + "\n", 90, {fresh, offset},
            "health_monitor: dropped 1 malformed line(s) from {p}\n", false},
           {"only garbage", "x\n{\n", 90, {},
            "health_monitor: dropped 2 malformed line(s) from {p}\nhealth_monitor: preserved unparseable history at {b}\n",
            true},
           {"only old records", old + "\n", 90, {}, "", false},
           {"the cut-off itself is kept", edge + "\n" + past_edge + "\n", 90, {edge}, "", false},
           {"retain 0 prunes what came before", fresh + "\n", 0, {}, "", false},
           {"blank lines vanish uncounted", "\n   \n" + fresh + "\r\n\n", 90, {fresh}, "", false},
           {"a stamp that is no stamp", R"({"timestamp":"soon"})" "\n" + fresh + "\n", 90, {fresh},
            "health_monitor: dropped 1 malformed line(s) from {p}\n", false},
           {"an endless retention prunes nothing", old + "\n", UINT64_MAX, {old}, "", false},
           {"not UTF-8 is kept whole", "\xff\xfe\n" + fresh + "\n", 90, {}, "health_monitor: preserved unparseable history at {b}\n",
            true},
       }) {
    // The fixed clock gives the backup the same name in every case, so one left by an earlier case
    // would upset the existence check unless the directory is removed first.
    fs::remove_all(path().parent_path());
    t::write_file(path(), c.before);
    FixedClock clock(kHistoryNow);
    std::string err = append(c.retain);
    // The suffix is the time of the append in epoch seconds, the same number as in `kHistoryNow`.
    const fs::path backup = path().parent_path() / "health-history.jsonl.corrupt.1768003200";
    std::string want = c.err;
    for (auto [k, v] : {std::pair<std::string, std::string>{"{p}", path().string()}, {"{b}", backup.string()}})
      for (std::size_t at; (at = want.find(k)) != std::string::npos;) want.replace(at, k.size(), v);
    EXPECT_EQ(err, want) << c.why;
    EXPECT_EQ(fs::exists(backup), c.backup) << c.why;
    if (c.backup) {
      EXPECT_EQ(t::read_file(backup), c.before) << c.why;
    }
    auto lines = history_lines(path());
    // This must stop the test on a mismatch, because the loop below indexes `lines` by the kept
    // count. The one extra line is the new record.
    ASSERT_EQ(lines.size(), c.kept.size() + 1) << c.why;
    for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(lines[i], c.kept[i]) << c.why;
  }
}

TEST_F(History, AnUnwritableHistoryIsReportedAndLeftAlone) {
  // A directory where the history belongs: nothing can be read or renamed onto it.
  fs::create_directories(path());
  EXPECT_EQ(append(), "health_monitor: could not write history to " + path().string() + "\n");
  EXPECT_TRUE(fs::is_directory(path()));
  // A backup that cannot be written stops the append and keeps the damaged text.
  fs::remove_all(path().parent_path());
  t::write_file(path(), "garbage\n");
  FixedClock clock(kHistoryNow);
  // A directory takes the very name the backup would get, so the backup cannot be written. The
  // name is known beforehand only because the clock is fixed.
  fs::create_directories(path().parent_path() / "health-history.jsonl.corrupt.1768003200");
  std::string err = append();
  EXPECT_NE(err.find("could not write history"), std::string::npos) << err;
  EXPECT_EQ(t::read_file(path()), "garbage\n");
}

// Uses processes rather than threads, so the lock has to work between processes. The clock is not
// fixed here; the records carry the current time and lie well inside the 90 days.
TEST_F(History, EightConcurrentAppendsKeepEveryRecord) {
  fs::create_directories(path().parent_path());
  std::vector<pid_t> kids;
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through `_exit`, so it runs neither the rest of the test nor the parent's
      // exit handlers.
      append_history(report(i), {}, path(), 90);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = history_lines(path());
  ASSERT_EQ(lines.size(), 8u);
  // A lost append would show as fewer than eight lines. A record written twice in place of another
  // would keep the count, and only the set of distinct numbers reveals it.
  std::set<int> seen;
  for (const auto& l : lines) seen.insert(Json::parse(l)["report"]["idea_pile_depth"].get<int>());
  EXPECT_EQ(seen.size(), 8u);
}

// Seven days back from 2026-01-10 is 2026-01-03: the December record falls out, the unparseable
// line is skipped, and the 2027 record stays because the window has no upper end.
TEST_F(History, ReadBackNewestFirstInTheWindow) {
  FixedClock clock(kHistoryNow);
  t::write_file(path(), rec("2026-01-05T00:00:00Z", 1) + "\n" + rec("2026-01-09T00:00:00Z", 2) + "\n" +
                            rec("2025-12-01T00:00:00Z", 3) + "\nbad\n" + rec("2027-01-01T00:00:00Z", 4) + "\n" +
                            R"({"timestamp":"2026-01-09T00:00:00Z","report":{"idea_pile_depth":5}})" "\n");
  std::vector<int> got;
  for (const Json& r : read_history(path(), 7)) got.push_back(r["report"]["idea_pile_depth"]);
  EXPECT_EQ(got, (std::vector<int>{4, 2, 5, 1})) << "equal stamps keep their file order";
  // Minus one day moves the cut-off forward to 2026-01-11, which only the 2027 record passes.
  EXPECT_TRUE(read_history(path(), -1).size() == 1u) << "only the record a year ahead";
  EXPECT_TRUE(read_history(t::tree() / "none", 7).empty());
}

TEST(Trend, SummaryOfTheCompleteSnapshots) {
  // Every record gets the same stamp `x`, so the trend can go only by position: the first element
  // is the newest, the last the oldest.
  auto records = [](std::vector<const char*> reports) {
    std::vector<Json> out;
    for (const char* r : reports) out.push_back(Json::parse(std::string(R"({"timestamp":"x","report":)") + r + "}"));
    return out;
  };
  // Newest first.
  const Json s = summarize_trend(records({
      R"({"idea_pile_depth":4,"stale_ready_nodes":["a","b","c","d"],"failure_prone_nodes":1,"collisions":[],"project_cwd_mismatch":5})",
      R"({"idea_pile_depth":99,"complete":false})",
      R"({"idea_pile_depth":3,"stale_ready_nodes":2.0,"failure_prone_nodes":3,"collisions":[1,2],"project_cwd_mismatch":0})",
  }));
  // An array counts by its length, so four names give 4, and the float 2.0 counts as 0. The middle
  // snapshot is left out as incomplete. From 3 to 4 is 1/3, or 33.3 percent; a first value of 0
  // gives null, as there is nothing to divide by.
  EXPECT_EQ(json_text::compact_dumps(s),
            R"({"idea_pile_depth":{"first":3,"latest":4,"delta":1,"percent_change":33.3},)"
            R"("stale_ready_nodes":{"first":0,"latest":4,"delta":4,"percent_change":null},)"
            R"("failure_prone_nodes":{"first":3,"latest":1,"delta":-2,"percent_change":-66.7},)"
            R"("collisions":{"first":2,"latest":0,"delta":-2,"percent_change":-100.0},)"
            R"("project_cwd_mismatch":{"first":0,"latest":5,"delta":5,"percent_change":null}})");
  EXPECT_EQ(summarize_trend(records({R"({"complete":false})"})).dump(), "{}");
  // A single snapshot is both oldest and newest, so the change is 0 and the percentage 0.0, not
  // null.
  const Json one = summarize_trend(records({R"({"idea_pile_depth":2})"}));
  EXPECT_EQ(one["idea_pile_depth"].dump(), R"({"first":2,"latest":2,"delta":0,"percent_change":0.0})");
  std::vector<Json> no_report{Json::parse(R"({"timestamp":"x"})")};
  EXPECT_EQ(summarize_trend(no_report)["collisions"]["first"], 0) << "a record without a report counts, as zeros";
}

}  // namespace
}  // namespace jiv::backlog::triage_health
