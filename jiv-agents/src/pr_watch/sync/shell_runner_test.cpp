/*
 * Runs real bash commands through real_shell and run_shell_until and checks the exit status, the
 * captured text and what stays on disk. The fixture gives them a checkout and points TMPDIR at an
 * empty directory, so capture files a run leaves behind show up there. The chain file is read from
 * inside a running command and looked for again once the command has ended.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "base/testkit/test_env.h"
#include "pr_watch/sync/sync_canonical.h"

namespace jiv::sync_canonical {
namespace {

namespace fs = std::filesystem;
using testing::tree;

struct Shell : ::testing::Test {
  fs::path checkout = tree() / "checkout";
  fs::path tmp = tree() / "tmp";
  std::optional<testing::EnvScope> env;
  void SetUp() override {
    fs::create_directories(checkout);
    fs::create_directories(tmp);
    env.emplace("TMPDIR", tmp.string());
  }
  bool capture_left() const { return !fs::is_empty(tmp); }
};

TEST_F(Shell, runs_in_the_checkout_with_both_streams_and_the_exit_status) {
  ShellOutcome o = real_shell("pwd; echo oops >&2; exit 3", checkout);
  EXPECT_EQ(o.exit, 3);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.stdout_text, fs::canonical(checkout).string() + "\n");
  EXPECT_EQ(o.stderr_text, "oops\n");
  EXPECT_FALSE(capture_left());
  EXPECT_FALSE(fs::exists(chain_file(checkout)));

  // A shell ended by a signal has no exit status to report, so the outcome carries -1.
  EXPECT_EQ(real_shell("kill -TERM $$", checkout).exit, -1);
  // read meets end of input at once and leaves line empty: a command that asks for input does not
  // hang the run.
  EXPECT_EQ(real_shell("read line; echo \"[$line]\"", checkout).stdout_text, "[]\n");
}

TEST_F(Shell, only_the_last_8000_bytes_of_a_stream_come_back) {
  // 12000 a's and then 8000 b's reach stderr, so a tail one byte too long would begin with an a.
  ShellOutcome o = real_shell("head -c 12000 /dev/zero | tr '\\0' a >&2; head -c 8000 /dev/zero | tr '\\0' b >&2", checkout);
  EXPECT_EQ(o.exit, 0);
  EXPECT_EQ(o.stderr_text, std::string(8000, 'b'));
  EXPECT_EQ(read_tail_text(tree() / "missing"), "");
}

TEST_F(Shell, the_chain_file_names_the_running_shell_and_goes_with_it) {
  ShellOutcome o = real_shell(
      // Read at the shell's first word: the file must already be there.
      "cat .jiv/post-merge-sync-chain.json; echo; echo $$",
      checkout);
  ASSERT_EQ(o.exit, 0) << o.stderr_text;
  // The bare echo supplies the newline after the JSON, so the first newline parts the document
  // from the pid printed by $$.
  auto nl = o.stdout_text.find('\n');
  auto doc = nlohmann::json::parse(o.stdout_text.substr(0, nl));
  EXPECT_EQ(std::to_string(doc["pid"].get<std::uint64_t>()) + "\n", o.stdout_text.substr(nl + 1));
  EXPECT_TRUE(doc["created_ms"].is_number_integer());
  EXPECT_FALSE(fs::exists(chain_file(checkout)));
}

TEST_F(Shell, a_chain_file_another_run_wrote_is_left_alone) {
  // The command overwrites its own run's chain file with pid 1; the cleanup must then spare it, as
  // it names another process.
  ShellOutcome o = real_shell("printf '{\"pid\":1,\"created_ms\":null}' > .jiv/post-merge-sync-chain.json", checkout);
  ASSERT_EQ(o.exit, 0) << o.stderr_text;
  EXPECT_EQ(testing::read_file(chain_file(checkout)), "{\"pid\":1,\"created_ms\":null}");
}

TEST_F(Shell, a_checkout_that_cannot_be_entered_is_a_failure_to_run) {
  ShellOutcome o = real_shell("echo ran", tree() / "no-such-checkout");
  EXPECT_EQ(o.exit, 127);
  EXPECT_EQ(o.stdout_text, "");
  EXPECT_EQ(o.stderr_text, "post-merge sync: failed to run bash -lc: No such file or directory");
  EXPECT_FALSE(capture_left());
}

TEST_F(Shell, at_the_deadline_the_whole_group_is_killed) {
  ShellOutcome o = run_shell_until("sleep 300 & echo $! > bg.pid; sleep 300", checkout, std::chrono::seconds(1));
  EXPECT_EQ(o.exit, 124);
  EXPECT_TRUE(o.timed_out);
  pid_t bg = std::stoi(testing::read_file(checkout / "bg.pid"));
  // Signal 0 delivers nothing and merely tests that the pid exists. A killed process keeps its pid
  // until it is reaped, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(bg, 0) != 0; }));
  EXPECT_FALSE(fs::exists(chain_file(checkout)));
  EXPECT_FALSE(capture_left());
}

TEST_F(Shell, a_capture_directory_that_cannot_be_made_is_exit_127) {
  // A plain file where TMPDIR should be makes creating a directory below it fail.
  testing::write_file(tree() / "not-a-dir", "x");
  testing::EnvScope bad("TMPDIR", (tree() / "not-a-dir").string());
  ShellOutcome o = real_shell("true", checkout);
  EXPECT_EQ(o.exit, 127);
  EXPECT_EQ(o.stderr_text.rfind("post-merge sync: cannot create capture dir " + (tree() / "not-a-dir").string() + "/jiv-sync-", 0),
            0u)
      << o.stderr_text;
}

}  // namespace
}  // namespace jiv::sync_canonical
