#include "os/bounded_cmd/bounded_cmd.h"
#include "os/bounded_cmd/fed_whole.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace bc = jiv::bounded_cmd;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bc::Command sh(const std::string& script) { return bc::Command("/bin/sh", {"-c", script}); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A process is gone once /proc no longer lists it or lists it only as a zombie
// of some other parent (a reparented grandchild waiting for init).
bool process_gone_or_zombie(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string line;
  std::getline(f, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool process_listed(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

pid_t read_pid(const fs::path& p) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream f(p);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::string warning(const char* label) {
  return std::string("bounded_cmd: ") + label + " passed the 67108864 byte keep cap; output truncated\n";
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

TEST(BoundedCmd, CollectsExactOutputAndStatus) {
  auto r = bc::output_with_timeout_result(sh("printf hello"), 5);
  ASSERT_OK(r);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "");

  auto failing = bc::output_with_timeout_result(sh("echo oops >&2; exit 3"), 5);
  ASSERT_TRUE(failing.has_value());
  EXPECT_FALSE(failing->success());
  EXPECT_EQ(failing->exit_code(), 3);
  EXPECT_EQ(failing->err, "oops\n");
}

TEST(BoundedCmd, DeadlineKillsWholeGroupAndReapsChild) {
  fs::path dir = jiv::testing::tree();
  std::string script = "echo $$ > " + (dir / "child.pid").string() + "; sleep 30 & echo $! > " +
                       (dir / "grandchild.pid").string() + "; sleep 30";
  auto t0 = Clock::now();
  auto r = bc::output_with_timeout_result(sh(script), 1);
  double took = seconds_since(t0);
  ASSERT_OK(r);
  // Not before the deadline, and ended by the kill rather than by the 30 s sleep.
  EXPECT_GE(took, 0.9);
  EXPECT_EQ(r->signal(), SIGKILL);

  pid_t child = read_pid(dir / "child.pid");
  pid_t grandchild = read_pid(dir / "grandchild.pid");
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // Reaped by the run: not even a zombie of ours is left.
  EXPECT_FALSE(process_listed(child));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = process_gone_or_zombie(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " survived the group kill";
}

TEST(BoundedCmd, ZeroSecondsKillsAtFirstCheck) {
  // Left alone the child would exit 0 after 5 s; the kill is what ended it.
  auto r = bc::output_with_timeout_result(sh("sleep 5"), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal(), SIGKILL);
}

TEST(BoundedCmd, SharedDeadlineKillsTheLaterChild) {
  // Two children on one budget: the first spends it, the second finds it spent
  // and is killed although its own run would end normally.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto first = bc::output_until(sh("sleep 5"), deadline);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->signal(), SIGKILL);
  auto second = bc::output_until(sh("sleep 2; echo late"), deadline);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->signal(), SIGKILL);
  EXPECT_EQ(second->out, "");
  auto fresh = bc::output_until(sh("echo on-time"), std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->out, "on-time\n");
}

TEST(BoundedCmd, MissingProgramIsSpawnError) {
  auto r = bc::output_with_timeout_result(bc::Command("/nonexistent/definitely-not-here"), 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_FALSE(bc::output_with_timeout(bc::Command("no-such-program-jiv-test"), 5).has_value());
  EXPECT_FALSE(r.error().started) << "nothing started, so nothing was followed";
}

TEST(BoundedCmd, ASmallerKeepCapBoundsEachStreamAndTheChildStillRunsToItsEnd) {
  ::testing::internal::CaptureStderr();
  bc::Command cmd = sh("head -c 5000 /dev/zero; head -c 3000 /dev/zero >&2; echo done >&2");
  cmd.keep_cap = 1024;
  auto r = bc::output_with_timeout_result(cmd, 30);
  std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1024u);
  EXPECT_EQ(r->err.size(), 1024u);
  EXPECT_TRUE(r->out_capped);
  EXPECT_NE(warned.find("stderr passed the 1024 byte keep cap"), std::string::npos) << warned;
}

TEST(BoundedCmd, KeepCapTable) {
  struct Case {
    size_t bytes;
    size_t kept;
    bool warns;
  };
  const Case cases[] = {
      {bc::kKeepCap, bc::kKeepCap, false},      // exactly the cap: whole, silent
      {bc::kKeepCap + 1, bc::kKeepCap, true},   // one byte over is still a truncation
      {70u * 1024 * 1024, bc::kKeepCap, true},  // far over: one warning, not one per read
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    auto r = bc::output_with_timeout_result(bc::Command("head", {"-c", std::to_string(c.bytes), "/dev/zero"}), 60);
    std::string warned = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out.size(), c.kept) << c.bytes;
    EXPECT_EQ(r->out_capped, c.warns) << c.bytes;
    EXPECT_EQ(count(warned, warning("stdout")), c.warns ? 1u : 0u) << c.bytes << ": " << warned;
    EXPECT_EQ(count(warned, warning("stderr")), 0u);
  }
}

TEST(BoundedCmd, StderrCapIsLabelled) {
  ::testing::internal::CaptureStderr();
  auto r = bc::output_with_timeout_result(sh("head -c 68000000 /dev/zero >&2"), 60);
  std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->err.size(), bc::kKeepCap);
  EXPECT_EQ(count(warned, warning("stderr")), 1u);
}

TEST(BoundedCmd, ChattyStderrBeforeStdoutDoesNotStall) {
  // Several pipes' worth on stderr while stdout stays open: a reader that waits
  // for stdout's end first would deadlock until the deadline, and the kill there
  // would show as a failed run.
  auto r = bc::output_with_timeout_result(sh("head -c 2000000 /dev/zero >&2; echo done"), 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->err.size(), 2000000u);
  EXPECT_EQ(r->out, "done\n");
}

TEST(BoundedCmd, StdinIsDeliveredWholeThroughAFilter) {
  std::string input;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) input.push_back(static_cast<char>('a' + i % 23));
  // cat writes as it reads: input and output must flow at the same time.
  auto r = bc::output_with_timeout_stdin(bc::Command("cat"), 10, input);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_TRUE(r->out == input) << r->out.size();

  auto wc = bc::output_with_timeout_stdin(bc::Command("wc", {"-c"}), 10, input);
  ASSERT_TRUE(wc.has_value());
  EXPECT_EQ(std::stoul(wc->out), input.size());
}

TEST(BoundedCmd, InheritedStderrAndFedInputUntilADeadline) {
  // The child's stderr is this process's own: nothing of it is captured.
  bc::Command cmd = sh("cat; echo to-stderr >&2");
  cmd.inherit_stderr = true;
  ::testing::internal::CaptureStderr();
  auto r = bc::output_until_stdin(cmd, Clock::now() + std::chrono::seconds(10), "fed");
  const std::string seen = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "fed");
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(seen, "to-stderr\n");
  EXPECT_FALSE(r->out_capped);
}

TEST(BoundedCmd, ChildThatNeverReadsCannotHoldPastDeadline) {
  std::string input(4 * 1024 * 1024, 'x');
  // A writer blocked on the full pipe would only return once the child exited
  // by itself after the sleep; the kill shows the deadline ended it.
  auto r = bc::output_with_timeout_stdin(sh("echo started; sleep 30"), 1, input);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->signal(), SIGKILL);
  EXPECT_EQ(r->out, "started\n");
}

TEST(BoundedCmd, ChildExitingWithoutReadingInputReturnsNormally) {
  std::string input(1024 * 1024, 'x');
  auto r = bc::output_with_timeout_stdin(sh("echo bye"), 5, input);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, "bye\n");
}

TEST(BoundedCmd, AWholeInputRunFailsWhenTheChildDoesNotTakeItAll) {
  const std::string big(1024 * 1024, 'x');
  struct Case {
    std::string script, input;
    bool ok, input_short;
  };
  const Case cases[] = {
      {"wc -c", big, true, false},
      {"wc -c", "small", true, false},
      // More than a pipe holds, to a child that shuts its input and would sleep out the limit.
      {"exec 0<&-; exec sleep 60", big, false, true},
      // More than a pipe holds, to a child that ends without reading.
      {"exit 0", big, false, true},
  };
  for (const Case& c : cases) {
    auto r = bc::output_until_stdin_whole(sh(c.script), Clock::now() + std::chrono::seconds(30), c.input);
    ASSERT_EQ(r.has_value(), c.ok) << c.script;
    if (c.ok) {
      EXPECT_TRUE(r->success()) << c.script;
      EXPECT_EQ(std::stoul(r->out), c.input.size()) << c.script;
    } else {
      EXPECT_EQ(r.error().input_short, c.input_short) << c.script;
      EXPECT_TRUE(r.error().error.started) << c.script;
    }
  }
  // A program that cannot start is no short input.
  auto missing = bc::output_until_stdin_whole(bc::Command("/no/such/program"), Clock::now() + std::chrono::seconds(30), big);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().input_short);
  EXPECT_FALSE(missing.error().error.started);
}

TEST(BoundedCmd, EnvironmentAndWorkingDirectory) {
  fs::path dir = jiv::testing::tree();
  setenv("JIV_BC_DROP", "present", 1);
  bc::Command cmd = sh("pwd; echo \"${JIV_BC_SET}|${JIV_BC_DROP-unset}\"");
  cmd.cwd = dir;
  cmd.env["JIV_BC_SET"] = "value";
  cmd.env["JIV_BC_DROP"] = std::nullopt;
  auto r = bc::output_with_timeout_result(cmd, 5);
  unsetenv("JIV_BC_DROP");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, dir.string() + "\nvalue|unset\n");
}

TEST(BoundedCmd, BackgroundHolderOfStdoutIsBoundedByDeadline) {
  // The child exits at once, but a member of its group keeps stdout open: the
  // run still ends at the deadline with the child's own status. The holder would
  // keep stdout open for 10 minutes, far past the test runner's own time-out, so
  // a run that waited for it fails there.
  auto t0 = Clock::now();
  auto r = bc::output_with_timeout_result(sh("echo hi; sleep 600 & exit 4"), 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code(), 4);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_GE(seconds_since(t0), 0.9);
}

TEST(BoundedCmd, LingerAfterExitEndsAStrayHolderBeforeTheDeadline) {
  // The child exits at once and leaves a member of its group holding stdout; with a
  // linger the group is killed soon after the exit instead of at a deadline ten
  // minutes away (a run that waited for that fails at the test runner's time-out).
  fs::path pidfile = jiv::testing::tree() / "holder.pid";
  auto cmd = sh("echo hi; sleep 600 & echo $! > " + pidfile.string() + "; exit 4");
  cmd.linger_after_exit = std::chrono::milliseconds(50);
  auto r = bc::output_with_timeout_result(cmd, 600);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code(), 4);
  EXPECT_EQ(r->out, "hi\n");
  pid_t holder = read_pid(pidfile);
  ASSERT_GT(holder, 0);
  bool gone = false;
  for (int look = 0; look < 500 && !gone; ++look) {
    gone = process_gone_or_zombie(holder);
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the holder outlived the run";
}

TEST(BoundedCmd, EscapedDescendantCannotHoldTheRunForever) {
  fs::path pidfile = jiv::testing::tree() / "escaped.pid";
  auto r = bc::output_with_timeout_result(
      sh("setsid sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 600' & sleep 30"), 1);
  pid_t escaped = read_pid(pidfile);
  // The group kill cannot reach it: still alive here, and still holding stdout.
  EXPECT_GT(escaped, 0);
  if (escaped > 0) {
    EXPECT_FALSE(process_gone_or_zombie(escaped));
    ::kill(escaped, SIGKILL);
  }
  ASSERT_TRUE(r.has_value());
  // The run returned while the escaped holder still lives: it did not wait for it.
  EXPECT_EQ(r->signal(), SIGKILL);
}

TEST(SearchPath, FirstExecutableFileWins) {
  const fs::path root = jiv::testing::tree() / "search";
  auto put = [&](const fs::path& p, bool exec) {
    jiv::testing::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, exec ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  put(root / "plain" / "tool", false);            // not executable: skipped
  fs::create_directories(root / "dir" / "tool");  // a directory: skipped
  put(root / "real" / "tool", true);
  put(root / "later" / "tool", true);
  const std::string dirs = (root / "missing").string() + ":" + (root / "plain").string() + ":" +
                           (root / "dir").string() + ":" + (root / "real").string() + ":" + (root / "later").string();
  auto found = bc::search_path("tool", dirs);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "real" / "tool");
  EXPECT_FALSE(bc::search_path("tool", (root / "plain").string()));
  EXPECT_FALSE(bc::search_path("", dirs));
  EXPECT_FALSE(bc::search_path("real/tool", root.string()));
}

TEST(SearchPath, EmptyEntryIsTheWorkingDirectory) {
  const fs::path root = jiv::testing::tree() / "cwdsearch";
  jiv::testing::write_file(root / "tool", "#!/bin/sh\n");
  fs::permissions(root / "tool", fs::perms::owner_all);
  const fs::path before = fs::current_path();
  fs::current_path(root);
  auto found = bc::search_path("tool", "/nonexistent::/also-missing");
  fs::current_path(before);
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::canonical(root / *found), fs::canonical(root / "tool"));
}

TEST(BoundedCmd, OnStartedSeesTheRunningChildAsItsOwnGroup) {
  // The child echoes its pid and group only after its stdin closes, so the callback runs while it lives.
  bc::Command cmd("sh", {"-c", "cat >/dev/null; echo $$ $(ps -o pgid= -p $$)"});
  int seen = 0;
  bool alive = false;
  cmd.on_started = [&](int pid) {
    seen = pid;
    alive = ::kill(pid, 0) == 0 && ::getpgid(pid) == pid;
  };
  auto out = bc::output_with_timeout_stdin(std::move(cmd), 30, "x");
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->success());
  EXPECT_TRUE(alive);
  std::istringstream words(out->out);
  int pid = 0, pgid = 0;
  words >> pid >> pgid;
  EXPECT_EQ(seen, pid);
  EXPECT_EQ(pgid, pid);
}

TEST(BoundedCmd, OnlyTheDeadlineKillCountsAsTimedOut) {
  // A SIGKILL status alone does not tell the deadline from any other killer.
  struct Case {
    const char* script;
    uint64_t secs;
    bool timed_out;
  } cases[] = {
      {"sleep 5", 0, true},
      {"sleep 5", 1, true},
      {"kill -9 $$", 5, false},
      {"exit 3", 5, false},
  };
  for (const auto& c : cases) {
    auto r = bc::output_with_timeout_result(sh(c.script), c.secs);
    ASSERT_OK(r);
    EXPECT_EQ(r->signal(), c.script[0] == 'e' ? std::nullopt : std::optional<int>(SIGKILL)) << c.script;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.script;
  }
}

TEST(BoundedCmd, TheAddressSpaceLimitReachesTheChild) {
  // The child waits until the limit has landed, then reports it in KiB; one
  // that never lands leaves it waiting to its deadline.
  bc::Command cmd = sh("while [ \"$(ulimit -v)\" = unlimited ]; do sleep 0.01; done; ulimit -v");
  cmd.address_space_limit = uint64_t{256} << 20;
  auto r = bc::output_with_timeout_result(std::move(cmd), 20);
  ASSERT_OK(r);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "262144\n");
}

TEST(Companions, AProgramNotBesideThisOneIsNotFound) {
  EXPECT_FALSE(bc::beside_self("no-such-companion"));
}

