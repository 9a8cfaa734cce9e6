#include "daemon/front_verbs/front_verbs.h"

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace jiv::front_verbs {
namespace {

namespace fs = std::filesystem;
using json_text::Json;

fs::path fake_dir() { return testing::tree() / "fake"; }

// The front end's stand-in answers as `jiv` would hand the verbs on.
struct FrontEnd {
  // Set as a member, so the variables are in place before the constructor body makes the directory
  // they name.
  testing::EnvScope env{{{"JIV_BIN", testing::fake_bin("jiv-py").string()},
                         {"JIV_FAKE_DIR", fake_dir().string()},
                         {"JIV_FAKE_LOG_ENV", "JIV_AGENTS_HOME"}}};
  FrontEnd() { fs::create_directories(fake_dir()); }
};

// Reads one JSON value per line and skips lines that do not parse. A missing log gives an empty
// list, so `back()` is only valid after a call has been logged.
std::vector<Json> calls() {
  std::vector<Json> out;
  std::ifstream in(fake_dir() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (auto v = json_text::parse(line)) out.push_back(*v);
  return out;
}

// Pid 4242 has a session file and 4243 has none. The last check changes only the printed key:
// "session=019a" lacks the "session_id=" prefix, so the same pid gets no answer.
TEST(CodexSessionForPid, AnswersAndNoAnswers) {
  FrontEnd fe;
  fs::create_directories(fake_dir() / "codex-sessions");
  testing::write_file(fake_dir() / "codex-sessions/4242", "019a-thread\n");
  EXPECT_EQ(codex_session_for_pid(4242), "019a-thread");
  EXPECT_EQ(calls().back()["argv"], Json::array({"agents", "codex-session-for-pid", "4242"}));
  EXPECT_EQ(codex_session_for_pid(4243), std::nullopt);
  testing::EnvScope garbage("FAKE_JIV_PY_GARBAGE", "session=019a\n");
  EXPECT_EQ(codex_session_for_pid(4242), std::nullopt);
}

// The output holds a well-formed id, so only exit code 3 can make the first answer none. The
// second check names a program that does not exist, which covers the run that leaves no exit code.
TEST(CodexSessionForPid, FailedRunIsNoAnswer) {
  FrontEnd fe;
  fs::create_directories(fake_dir() / "codex-sessions");
  testing::write_file(fake_dir() / "codex-sessions/7", "x");
  testing::EnvScope failing({{"FAKE_JIV_PY_EXIT", "3"}, {"FAKE_JIV_PY_STDOUT", "session_id=x\n"}});
  EXPECT_EQ(codex_session_for_pid(7), std::nullopt);
  testing::EnvScope missing("JIV_BIN", (testing::tree() / "no-jiv").string());
  EXPECT_EQ(codex_session_for_pid(7), std::nullopt);
}

// Two stale files, aged 30 and 72, must come back as a count of 2 with the larger age as the
// oldest.
TEST(StaleEscalate, ParsesTheFirstLine) {
  FrontEnd fe;
  EXPECT_EQ(stale_escalate()->outcome, "nothing-stale");
  fs::create_directories(fake_dir() / "stale");
  testing::write_file(fake_dir() / "stale/a", "30");
  testing::write_file(fake_dir() / "stale/b", "72");
  auto got = stale_escalate();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stale_count, 2u);
  EXPECT_EQ(got->oldest_h, 72);
  EXPECT_EQ(got->outcome, "escalated");
  // Covers a negative count, a fractional age, a missing outcome, and an object after a progress
  // line that lacks two fields.
  for (const char* bad : {"{\"stale_count\": -1, \"oldest_h\": 1, \"outcome\": \"x\"}\n",
                          "{\"stale_count\": 1, \"oldest_h\": 1.5, \"outcome\": \"x\"}\n",
                          "{\"stale_count\": 1, \"oldest_h\": 1}\n", "escalated\n{\"stale_count\": 1}\n", ""}) {
    testing::EnvScope garbage("FAKE_JIV_PY_GARBAGE", bad);
    EXPECT_EQ(stale_escalate(), std::nullopt) << bad;
  }
}

// The broken "{not json" line is followed by a good summary and must still give none, because the
// reader stops at the first line that begins with "{". A count of 1.0 is refused as a
// floating-point number, while an age of -2 is accepted.
TEST(StaleEscalate, TheFirstObjectLineDecidesAlone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"checking 4 repos...\n  {\"stale_count\": 3, \"oldest_h\": 9, \"outcome\": \"escalated\"}\n", "3 9 escalated"},
      {"{\"stale_count\": 0, \"oldest_h\": -2, \"outcome\": \"x\"}\r\n", "0 -2 x"},
      {"{not json\n{\"stale_count\": 1, \"oldest_h\": 1, \"outcome\": \"x\"}\n", std::nullopt},
      {"{\"stale_count\": -1, \"oldest_h\": 1, \"outcome\": \"x\"}\n", std::nullopt},
      {"{\"stale_count\": 1.0, \"oldest_h\": 1, \"outcome\": \"x\"}\n", std::nullopt},
      {"{\"stale_count\": 1, \"oldest_h\": 9223372036854775808, \"outcome\": \"x\"}\n", std::nullopt},
      {"{\"stale_count\": 1, \"oldest_h\": 1, \"outcome\": 2}\n", std::nullopt},
      {"no summary here\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) {
    auto got = read_stale_summary(out);
    std::optional<std::string> shown;
    // Joins the three fields into one text, such as "3 9 escalated", so that one comparison covers
    // them and also tells a summary from none.
    if (got) shown = std::to_string(got->stale_count) + " " + std::to_string(got->oldest_h) + " " + got->outcome;
    EXPECT_EQ(shown, want) << out;
  }
}

TEST(WorktreeCleanup, RunsInTheRepositoryWithTheHome) {
  FrontEnd fe;
  fs::path repo = testing::tree() / "repo";
  // One worktree of each kind: `a` is marked merged, `b` has no mark and `c` is dirty, hence the
  // 1, 1 and 1 in the expected summary.
  for (const char* w : {"a", "b", "c"}) fs::create_directories(repo / "worktrees" / w);
  testing::write_file(repo / "worktrees/a/MERGED", "");
  testing::write_file(repo / "worktrees/c/DIRTY", "");
  auto home = paths::AgentsHome::at(testing::tree() / "agents-home");
  auto report = worktree_cleanup(repo, home, false);
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_NE(report.out.find("Summary: 1 would archive, 1 kept (not merged), 1 dirty"), std::string::npos) << report.out;
  // Without `apply` the merged worktree must stay where it is; the later run with `apply` is the
  // one that moves it to `archived`.
  EXPECT_TRUE(fs::exists(repo / "worktrees/a"));
  auto c = calls().back();
  EXPECT_EQ(c["argv"], Json::array({"agents", "workspace", "worktree", "cleanup", "--merged"}));
  EXPECT_EQ(fs::path(c["cwd"].get<std::string>()), repo);
  EXPECT_EQ(c["env"]["JIV_AGENTS_HOME"], home.path().string());
  auto applied = worktree_cleanup(repo, home, true);
  EXPECT_EQ(applied.exit_code, 0);
  EXPECT_NE(applied.out.find("Summary: 1 archived"), std::string::npos);
  EXPECT_TRUE(fs::exists(repo / "archived/a"));
  EXPECT_EQ(calls().back()["argv"].back(), "--apply");
}

TEST(MailHoldRelease, StartsAndReturns) {
  FrontEnd fe;
  const std::string path = testing::fake_bin("jiv-py").parent_path().string() + ":" + env::var("PATH").value_or("");
  testing::EnvScope on_path("PATH", path);
  start_mail_hold_release("4f2a9c1e");
  std::string released;
  // The release gives no signal when done, so the file is polled every 10 ms, at most 1000 times,
  // and the loop ends at the first non-empty read.
  for (int i = 0; i < 1000 && released.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    released = testing::read_file(fake_dir() / "released-holds.txt");
  }
  EXPECT_EQ(released, "4f2a9c1e\n");
}

}  // namespace
}  // namespace jiv::front_verbs
