#include "os/bounded_cmd/bounded_cmd.h"
#include "os/bounded_cmd/fed_whole.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "os/bounded_spawn/bounded_spawn.h"
#include "os/census/census.h"
#include "os/env/env.h"

extern char** environ;

namespace jiv::bounded_cmd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 50;
constexpr size_t kReadSize = 65536;
// Once the deadline kill has gone out, the group's write ends close as its
// members die; a descendant that left the group may keep a pipe open forever,
// so the drain after the kill is bounded.
constexpr auto kDrainAfterKill = std::chrono::milliseconds(1000);

Error os_error(int e, const std::string& what) {
  return Error{e, what + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")"};
}

// One output stream: keeps bytes up to the cap, then reads and discards the
// rest so the child never blocks on a full pipe.
struct Capped {
  const char* label;
  int fd = -1;
  std::string kept;
  bool warned = false;
  size_t cap = kKeepCap;

  // Reads once; false at end of stream or on a read error. The read lands on
  // the stack and only what came is kept: most commands print a line, and a
  // read-sized block for each would be a large transient in a long-lived
  // process's heap, which the small blocks it keeps then settle around.
  bool read_once() {
    char buf[kReadSize];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    size_t got = static_cast<size_t>(n);
    size_t room = kept.size() < cap ? cap - kept.size() : 0;
    kept.append(buf, std::min(got, room));
    if (got > room) warn();
    return true;
  }

  void warn() {
    if (warned) return;
    warned = true;
    std::fprintf(stderr, "bounded_cmd: %s passed the %zu byte keep cap; output truncated\n", label, cap);
  }

  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_both() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

bool is_executable_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The child's environment: the inherited one (unless cleared) with the caller's changes.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      std::string name(kv.substr(0, kv.find('=')));
      if (cmd.env.count(name)) continue;
      env.emplace_back(kv);
    }
  }
  for (const auto& [k, v] : cmd.env)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

// PATH lookup uses the child's own PATH, as the child would see it.
std::optional<std::string> find_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env)
    if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
  if (auto found = search_path(program, path)) return found->string();
  return std::nullopt;
}


Clock::time_point deadline_after(uint64_t secs) {
  // Saturate: a huge time-out means no practical limit, not an overflow.
  constexpr uint64_t kMaxSecs = 100ull * 365 * 24 * 3600;
  return Clock::now() + std::chrono::seconds(std::min(secs, kMaxSecs));
}

// The parent's ends of the child's standard streams; `in` only when input is fed.
struct Pipes {
  Pipe in, out, err;
};

Result<void, Error> open_pipes(Pipes& p, const Command& cmd, bool with_input) {
  if ((with_input && !p.in.open()) || !p.out.open() || (!cmd.inherit_stderr && !p.err.open())) {
    int e = errno;
    p.in.close_both();
    p.out.close_both();
    p.err.close_both();
    return Err(os_error(e, "spawn " + cmd.program));
  }
  return {};
}

// Starts the child with stdin from the input pipe (or /dev/null) and stdout and
// stderr into the pipes, then closes the child's ends here; on failure every end.
Result<pid_t, Error> spawn_child(const Command& cmd, const std::string& exe, const std::vector<std::string>& env,
                                 Pipes& p, bool with_input) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (with_input)
    posix_spawn_file_actions_adddup2(&fa, p.in.r, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p.out.w, 1);
  if (p.err.w >= 0) posix_spawn_file_actions_adddup2(&fa, p.err.w, 2);
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd->c_str());
  // Own process group (so the deadline kill reaches every member), clean signal
  // mask, and SIGPIPE back to its default in case this process ignores it.
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (with_input) ::close(p.in.r);
  ::close(p.out.w);
  if (p.err.w >= 0) ::close(p.err.w);
  if (rc != 0) {
    if (with_input) ::close(p.in.w);
    ::close(p.out.r);
    if (p.err.r >= 0) ::close(p.err.r);
    return Err(os_error(rc, "spawn " + cmd.program));
  }
  return pid;
}

// A started child as the parent follows it: its kept output, the part of its
// input not yet written, and where it stands against its deadline.
struct Child {
  const Command& cmd;
  pid_t pid;
  const std::string_view* input;
  Clock::time_point deadline;
  Capped so;
  Capped se;
  int inw = -1;
  size_t written = 0;
  int pidfd = -1;
  bool exited = false;  // the child has exited; it stays unreaped (its pid stays ours)
  bool killed = false;
  bool deadline_kill = false;  // killed while the child itself still ran
  Clock::time_point exited_at{};
  Clock::time_point drain_until{};
  bool input_whole = false;  // a refused write of the input fails the run
  mutable bool input_short = false;  // the run failed for that

  Child(const Command& c, pid_t p, const std::string_view* in, Clock::time_point d, const Pipes& pipes)
      : cmd(c),
        pid(p),
        input(in),
        deadline(d),
        so{"stdout", pipes.out.r, {}, false, c.keep_cap.value_or(kKeepCap)},
        se{"stderr", pipes.err.r, {}, false, c.keep_cap.value_or(kKeepCap)} {
    if (input) {
      inw = pipes.in.w;
      if (input->empty()) {
        ::close(inw);
        inw = -1;
      } else {
        ::fcntl(inw, F_SETFL, O_NONBLOCK);
      }
    }
    // A pidfd turns "has the child exited?" into one more descriptor of the poll
    // loop; without one the loop falls back to checking every poll interval.
    pidfd = bounded_spawn::open_pidfd(pid);
  }

  void close_input() {
    if (inw >= 0) ::close(inw);
    inw = -1;
  }

  // Exit check without reaping: the zombie keeps the pid and so the process
  // group id reserved, which makes a later group kill safe.
  std::optional<Error> note_exit() {
    siginfo_t si;
    si.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return os_error(errno, "wait for " + cmd.program);
    } else if (si.si_pid == pid) {
      if (inw >= 0)
        if (auto failure = short_input()) return failure;
      exited = true;
      exited_at = Clock::now();
      close_input();
      if (pidfd >= 0) ::close(pidfd);
      pidfd = -1;
    }
    return std::nullopt;
  }

  // The child is gone but something it started still holds the pipes: after the
  // caller's grace the group goes, so no reader waits on a stray grandchild.
  bool linger_spent(Clock::time_point now) const {
    return exited && cmd.linger_after_exit && now >= exited_at + *cmd.linger_after_exit;
  }

  void kill_at_deadline(Clock::time_point now) {
    if (killed || (now < deadline && !linger_spent(now))) return;
    ::kill(-pid, SIGKILL);
    killed = true;
    deadline_kill = !exited;
    close_input();
    drain_until = now + kDrainAfterKill;
  }

  // How long one poll may wait: to the deadline, then to the end of the drain,
  // and never past one poll interval while no pidfd reports the exit.
  int poll_wait_ms(Clock::time_point now) const {
    long long wait_ms = kPollMs;
    if (!killed) {
      wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      if (exited && cmd.linger_after_exit)
        wait_ms = std::min<long long>(
            wait_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(exited_at + *cmd.linger_after_exit - now).count() +
                1);
    } else if (exited)
      wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until - now).count() + 1;
    if (pidfd < 0 && !exited) wait_ms = std::min<long long>(wait_ms, kPollMs);
    return static_cast<int>(std::clamp<long long>(wait_ms, 0, 60000));
  }

  // Writes what the input pipe takes now; a refused write ends the run when
  // the command needs its whole input delivered.
  std::optional<Error> feed_input(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      close_input();  // the child closed its end: the rest is not delivered
      return short_input();
    }
    ssize_t w = write_no_sigpipe(inw, input->data() + written, input->size() - written);
    if (w > 0) written += static_cast<size_t>(w);
    if (written == input->size()) {
      close_input();
      return std::nullopt;
    }
    if ((w < 0 && errno != EAGAIN && errno != EINTR) || w == 0) {
      close_input();
      return short_input();
    }
    return std::nullopt;
  }

  std::optional<Error> short_input() const {
    if (!input_whole || !input || written >= input->size()) return std::nullopt;
    input_short = true;
    return Error{EPIPE, "input for " + cmd.program + " not written whole"};
  }

  // Follows the child until it has exited with both streams at their end, or
  // the drain after a deadline kill ran out; returns a failure of the wait.
  std::optional<Error> follow() {
    for (;;) {
      if (!exited)
        if (auto failure = note_exit()) return failure;
      const bool streams_open = so.fd >= 0 || se.fd >= 0;
      if (exited && !streams_open) return std::nullopt;

      auto now = Clock::now();
      kill_at_deadline(now);
      if (killed && exited && now >= drain_until) return std::nullopt;

      pollfd fds[4];
      int n = 0;
      if (so.fd >= 0) fds[n++] = {so.fd, POLLIN, 0};
      if (se.fd >= 0) fds[n++] = {se.fd, POLLIN, 0};
      if (inw >= 0) fds[n++] = {inw, POLLOUT, 0};
      if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
      int pr = ::poll(n ? fds : nullptr, static_cast<nfds_t>(n), poll_wait_ms(now));
      if (pr <= 0) continue;
      for (int i = 0; i < n; ++i) {
        if (!fds[i].revents || fds[i].fd == pidfd) continue;
        if (fds[i].fd == inw) {
          if (auto failure = feed_input(fds[i].revents)) return failure;
          continue;
        }
        Capped& c = fds[i].fd == so.fd ? so : se;
        if (!c.read_once()) c.close_fd();
      }
    }
  }

  // Closes every descriptor, kills a child still running after a failure, and
  // reaps it.
  Result<Output, Error> finish(std::optional<Error> failure) {
    if (pidfd >= 0) ::close(pidfd);
    close_input();
    so.close_fd();
    se.close_fd();
    if (failure && !exited) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    int raw = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &raw, 0);
    } while (w < 0 && errno == EINTR);
    if (failure) return Err(*failure);
    if (w < 0) return Err(os_error(errno, "wait for " + cmd.program));
    return Output{raw, std::move(so.kept), std::move(se.kept), deadline_kill, so.warned};
  }
};

Result<Output, Error> run(Command cmd, Clock::time_point deadline, const std::string_view* input,
                          bool* input_short = nullptr) {
  std::vector<std::string> env = child_environment(cmd);
  auto exe = find_program(cmd.program, env);
  if (!exe) return Err(os_error(ENOENT, "spawn " + cmd.program));
  // A spent budget starts nothing: a child quick enough to beat its own kill
  // would otherwise be read after the caller's deadline.
  if (Clock::now() >= deadline) return Output{SIGKILL, {}, {}, true};
  Pipes pipes;
  JIV_TRY(open_pipes(pipes, cmd, input != nullptr));
  JIV_ASSIGN_OR_RETURN(pid_t pid, spawn_child(cmd, *exe, env, pipes, input != nullptr));
  if (cmd.address_space_limit) {
    // posix_spawn cannot set a limit, so it is set from here at once: the child
    // has only just exec'd, long before it could allocate anything that counts.
    // A limit that cannot be set leaves the child bounded by its deadline alone.
    rlimit lim{static_cast<rlim_t>(*cmd.address_space_limit), static_cast<rlim_t>(*cmd.address_space_limit)};
    (void)::prlimit(pid, RLIMIT_AS, &lim, nullptr);
  }
  if (cmd.on_started) cmd.on_started(static_cast<int>(pid));

  Child child(cmd, pid, input, deadline, pipes);
  child.input_whole = input_short != nullptr;
  std::optional<Error> failure;
  try {
    failure = child.follow();
  } catch (const std::bad_alloc&) {
    failure = Error{ENOMEM, "output reader panicked"};
  }
  auto done = child.finish(std::move(failure));
  if (input_short) *input_short = child.input_short;
  if (!done) {
    Error e = std::move(done.error());
    e.started = true;
    return Err(std::move(e));
  }
  return done;
}

}  // namespace

ssize_t write_no_sigpipe(int fd, const char* data, size_t len) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  ssize_t n = ::write(fd, data, len);
  int saved = errno;
  // A reader gone in the middle of a blocking write raises SIGPIPE too, though
  // the write returns the bytes it got through: take it back whatever came back.
  {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&block, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

bool Output::success() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::optional<int> Output::exit_code() const {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::optional<int> Output::signal() const {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return std::nullopt;
}

Result<Output, Error> output_with_timeout_result(Command cmd, uint64_t timeout_secs) {
  return run(std::move(cmd), deadline_after(timeout_secs), nullptr);
}

Result<Output, Error> output_until(Command cmd, std::chrono::steady_clock::time_point deadline) {
  return run(std::move(cmd), deadline, nullptr);
}

Result<Output, Error> output_until_stdin(Command cmd, std::chrono::steady_clock::time_point deadline,
                                         std::string_view input) {
  return run(std::move(cmd), deadline, &input);
}

Result<Output, FedFailure> output_until_stdin_whole(Command cmd, std::chrono::steady_clock::time_point deadline,
                                                   std::string_view input) {
  bool input_short = false;
  auto got = run(std::move(cmd), deadline, &input, &input_short);
  if (!got) return Err(FedFailure{std::move(got.error()), input_short});
  return std::move(*got);
}

Result<Output, Error> output_with_timeout_stdin(Command cmd, uint64_t timeout_secs, std::string_view input) {
  return run(std::move(cmd), deadline_after(timeout_secs), &input);
}

std::optional<Output> output_with_timeout(Command cmd, uint64_t timeout_secs) {
  auto r = output_with_timeout_result(std::move(cmd), timeout_secs);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<std::filesystem::path> search_path(std::string_view name, std::string_view dirs) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string cand = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (is_executable_file(cand)) return std::filesystem::path(cand);
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> search_env_path(std::string_view name) {
  auto path = env::var("PATH");
  if (!path) return std::nullopt;
  return search_path(name, *path);
}


namespace fs = std::filesystem;

std::optional<fs::path> beside_self(const std::string& program) {
  std::error_code ec;
  const fs::path self = census::own_executable(ec);
  if (ec) return std::nullopt;
  fs::path p = self.parent_path() / program;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

}  // namespace jiv::bounded_cmd
