/*
 * Starts real shells through the spawn functions and checks what they write, how they end and
 * which errors come back. run() carries the terminal cases: it opens a pair, spawns under the fork
 * lock, drains the master and then reaps the child. The first test changes the signal state and
 * environment of the test process itself and undoes that before it looks at the output. The
 * detached case goes around run() and reads a log file, as it has no terminal to drain.
 */
#include "os/pty_child/pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace pc = jiv::pty_child;

namespace {

// Everything the child writes until its side closes.
std::string drain(int master) {
  std::string out;
  char buf[4096];
  for (;;) {
    struct pollfd p {master, POLLIN, 0};
    // Ten seconds of silence end the reading, so a child that hangs does not hold it here.
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    // On Linux a master whose slave side is fully closed answers EIO instead of end of file, so an
    // error also ends the output.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Run {
  std::string output;
  int status = 0;
};

Run run(pc::Command cmd) {
  auto pair = pc::open_pair(24, 80);
  EXPECT_TRUE(pair.has_value());
  Run r;
  pid_t pid;
  {
    std::lock_guard lock(pc::fork_lock());
    auto started = pc::spawn(cmd, pair->slave);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().text);
    pid = started ? *started : -1;
  }
  ::close(pair->slave);
  // Works only with the parent's slave closed: left open, it would keep the master from reporting
  // the end. Draining comes before the wait because a child blocked on a full terminal buffer
  // would never exit.
  r.output = drain(pair->master);
  ::close(pair->master);
  // The guard matters after a failed start, since waitpid(-1) would wait for any child.
  if (pid > 0) ::waitpid(pid, &r.status, 0);
  return r;
}

}  // namespace

TEST(PtyChild, TheChildStartsCleanWhateverTheParentHolds) {
  // A socket the parent holds, and a mask and disposition a server sets for itself.
  int sv[2];
  // Made without close-on-exec, so the exec alone would pass both ends on to the shell.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // A disposition the C library will not touch (its own real-time signal 32)
  // can still be inherited ignored: set it so through the kernel, as a parent
  // process may have.
  struct Raw {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
  } ignore{SIG_IGN, 0, nullptr, 0}, was{};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignore, &was, sizeof(ignore.mask)), 0);
  ::setenv("NO_COLOR", "1", 1);

  auto cmd = pc::pane_command("sh", jiv::testing::tree(), "s1", "7");
  cmd.args = {"-c",
              "ls /proc/self/fd | tr '\\n' ' '; echo; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
              "echo TERM=$TERM NO_COLOR=${NO_COLOR-unset} PANE=$JIV_PANE SESSION=$JIV_SESSION; pwd"};
  auto r = run(cmd);

  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::syscall(SYS_rt_sigaction, 32, &was, nullptr, sizeof(was.mask));
  ::signal(SIGPIPE, old_pipe);
  ::unsetenv("NO_COLOR");
  ::close(sv[0]);
  ::close(sv[1]);

  // ls sees its own directory descriptor besides the three streams.
  EXPECT_NE(r.output.find("0 1 2 3 \r\n"), std::string::npos) << r.output;
  // One bit per signal, in hexadecimal: an inherited block of SIGINT (2) and SIGTERM (15) would
  // end in 4002.
  EXPECT_NE(r.output.find("SigBlk:\t0000000000000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("SigIgn:\t0000000000000000"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("TERM=xterm-256color NO_COLOR=unset PANE=7 SESSION=s1"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(jiv::testing::tree().string()), std::string::npos) << r.output;
}

TEST(PtyChild, AMissingProgramIsAnErrorAndAMissingDirectoryIsNotApplied) {
  auto pair = pc::open_pair(0, 0);
  ASSERT_TRUE(pair.has_value());
  pc::Command cmd;
  cmd.program = "/no/such/program";
  // The slash skips the PATH search, so this error comes from execve in the child, through the
  // report pipe.
  auto started = pc::spawn(cmd, pair->slave);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code, ENOENT);
  EXPECT_EQ(started.error().text, "No such file or directory (os error 2)");
  ::close(pair->slave);
  ::close(pair->master);

  auto c = pc::pane_command("sh", jiv::testing::tree() / "missing", "s", "1");
  EXPECT_FALSE(c.cwd.has_value());
}

TEST(PtyChild, ExitCodes) {
  auto cmd = pc::pane_command("sh", std::nullopt, "s", "1");
  cmd.args = {"-c", "exit 7"};
  EXPECT_EQ(pc::exit_code_of(run(cmd).status), 7);
  // The shell's own pid, so the shell itself dies by the signal.
  cmd.args = {"-c", "kill -9 $$"};
  EXPECT_EQ(pc::exit_code_of(run(cmd).status), 1);
}

namespace {

TEST(PtyChild, ADetachedChildWritesItsErrorsToTheGivenDescriptorAlone) {
  const auto log = jiv::testing::tree() / "child.log";
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  pc::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "echo to-err >&2; echo to-out; [ -t 0 ] || echo stdin-is-not-a-terminal >&2"};
  pid_t pid = 0;
  {
    std::lock_guard lock(pc::fork_lock());
    auto started = pc::spawn_detached_to(cmd, fd);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    pid = *started;
  }
  ::close(fd);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(pc::exit_code_of(status), 0);
  // The exact match also shows that to-out went elsewhere.
  EXPECT_EQ(jiv::testing::read_file(log), "to-err\nstdin-is-not-a-terminal\n");
}

}  // namespace
