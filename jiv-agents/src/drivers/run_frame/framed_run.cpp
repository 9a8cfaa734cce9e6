/*
 * Runs one child process and gathers its output, exit and timing into a single result. Failures
 * before or during the spawn set `start_error` and return early. After a successful spawn, the
 * calling thread reads stdout while a second thread takes stderr, so a child that fills one pipe
 * cannot stall the other. The watchdog is disarmed when stdout has been read, and only then is the
 * child reaped.
 */
#include "drivers/run_frame/framed_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace jiv::subprocess_ask {

namespace fs = std::filesystem;

namespace {

// Appends until end of file. An interrupted read is retried, and on another failure the bytes
// already read are kept.
void read_all(int fd, std::string& into, std::string* error) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = std::strerror(errno);
      return;
    }
    if (n == 0) return;
    into.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::vector<std::string> child_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Inherited entries for every changed name are dropped first, so a replacement never appears
    // twice and a nullopt removes the variable.
    if (changes.count(std::string(kv.substr(0, kv.find('='))))) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

FramedRun run_framed(const FramedCommand& cmd) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  FramedRun run;
  if (cmd.argv.empty()) {
    run.start_error = ENOENT;
    return run;
  }
  std::error_code ec;
  if (!fs::is_directory(cmd.cwd, ec)) {
    run.start_error = ENOTDIR;
    return run;
  }
  const std::vector<std::string> env = child_env(cmd.env);
  // Close-on-exec keeps the original descriptors out of the child; the dup2 actions below give it
  // plain copies as 1 and 2. This process closes its write ends after the spawn, or the reads
  // would never see the end.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    run.start_error = errno;
    return run;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    run.start_error = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());
  // A group of its own, so Ctrl-C and the watchdog reach everything the turn starts.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask keeps signals blocked in this thread from staying blocked in the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> av, ev;
  for (const auto& a : cmd.argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    run.start_error = rc;
    return run;
  }

  auto forwarder = SigintForwarder::install(pid);
  // Works on `run` and `cmd` by reference, so it must be joined before this function returns.
  std::thread reader([&] {
    if (cmd.drain_stderr) {
      cmd.drain_stderr(err_pipe[0]);
      return;
    }
    read_all(err_pipe[0], run.err, nullptr);
    ::close(err_pipe[0]);
  });
  auto watchdog = AskWatchdog::spawn(static_cast<std::uint32_t>(pid), cmd.timeout);
  if (cmd.read_stdout)
    cmd.read_stdout(out_pipe[0], run.out);
  else
    read_all(out_pipe[0], run.out, &run.read_error);
  ::close(out_pipe[0]);
  // Comes before the reaping, because a reaped pid can be reused by another process.
  watchdog.disarm();
  run.reaped = wait_with_grace(pid, cmd.grace_secs);
  watchdog.join();
  reader.join();
  run.fired = watchdog.fired();
  run.interrupted = ASK_INTERRUPTED.load();
  run.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return run;
}

}  // namespace jiv::subprocess_ask
