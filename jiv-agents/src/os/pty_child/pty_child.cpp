/*
 * Starts programs by fork and exec, on a pseudo-terminal or detached with the null device, and
 * hands a failed start back as an error. start() resolves the path and builds argv and environment
 * before the fork; start_child() then sets up session, descriptors and signals in the child and
 * executes. A close-on-exec pipe joins the two: the parent reads an errno when a step failed, or
 * end of file once the exec succeeded. Callers hold fork_lock() around a spawn, close the
 * descriptors they passed in and reap the returned pid.
 */
#include "os/pty_child/pty_child.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>

#include "os/env/env.h"

extern char** environ;

namespace jiv::pty_child {

namespace fs = std::filesystem;

OsError os_error(int err) { return {err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"}; }

void Command::set_env(const std::string& name, std::optional<std::string> value) {
  // Replacing in place keeps one entry per name, so env_change() may stop at its first match and
  // environment_of() adds no name twice.
  for (auto& [k, v] : env) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  env.emplace_back(name, std::move(value));
}

// The outer optional says whether the command touches the name, the inner one whether it sets or
// removes it. After set_env("NO_COLOR", nullopt) the outer holds an empty inner value; an
// untouched name gives an empty outer.
std::optional<std::optional<std::string>> Command::env_change(const std::string& name) const {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

Command pane_command(const std::string& program, const std::optional<fs::path>& cwd, const std::string& session,
                     const std::string& pane_key) {
  Command c;
  c.program = program;
  c.set_env("TERM", "xterm-256color");
  c.set_env("COLORTERM", "truecolor");
  c.set_env("NO_COLOR", std::nullopt);
  c.set_env("JIV_SERVER", session);
  c.set_env("JIV_SESSION", session);
  c.set_env("JIV_PANE", pane_key);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  c.set_env("JIV_PANE_EPOCH", std::to_string(ns.count() < 0 ? 0 : ns.count()));
  std::error_code ec;
  // The overload with an error code does not throw: a path that cannot be examined counts as no
  // directory, and the child stays in the inherited one.
  if (cwd && fs::is_directory(*cwd, ec)) c.cwd = cwd;
  return c;
}

std::mutex& fork_lock() {
  static std::mutex m;
  return m;
}

Result<Pair, OsError> open_pair(uint16_t rows, uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows == 0 ? 1 : rows;
  ws.ws_col = cols == 0 ? 1 : cols;
  int m = -1, s = -1;
  if (::openpty(&m, &s, nullptr, nullptr, &ws) != 0) return Err(os_error(errno));
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  return Pair{m, s};
}

Result<void, OsError> resize(int master, uint16_t rows, uint16_t cols, uint16_t px_width, uint16_t px_height) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ws.ws_xpixel = px_width;
  ws.ws_ypixel = px_height;
  // Zero sizes pass through here, unlike in open_pair(). A changed size makes the kernel send
  // SIGWINCH to the terminal's foreground group.
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return Err(os_error(errno));
  return {};
}

namespace {

// The kernel's own form of a signal action (SIG_DFL, no flags, nothing masked).
struct KernelSigaction {
  // The order and widths of these fields are what rt_sigaction reads from memory, so they must not
  // be rearranged.
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  std::uint64_t mask = 0;
};

}  // namespace

namespace {

// The program's path as execve wants it: a name with a "/" as given, else the
// first executable regular file of that name on PATH.
Result<std::string, OsError> resolve(const Command& cmd) {
  if (cmd.program.empty()) return Err(os_error(ENOENT));
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::string path;
  // The command's own PATH wins, then this process's, then a fixed list. A PATH the command
  // removes holds no value, so the search moves on to this process's.
  if (auto change = cmd.env_change("PATH"); change && *change) {
    path = **change;
  } else if (auto p = env::var("PATH")) {
    path = *p;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  int last = ENOENT;
  std::size_t at = 0;
  // The bound includes the end so that an empty last piece is tried: "/bin:" gives "/bin", then
  // "", which stands for the current directory.
  while (at <= path.size()) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + cmd.program;
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(full.c_str(), X_OK) == 0) return full;
      // Remembered so that a file found without execute permission is reported as EACCES unless a
      // later directory has a usable one.
      last = EACCES;
    }
    at = end + 1;
  }
  return Err(os_error(last));
}

std::vector<std::string> environment_of(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    // Names the command changes are skipped here: those it sets are added below, those it removes
    // stay out.
    if (cmd.env_change(name)) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : cmd.env)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

// The pointers lead into the strings of `v`, which must stay alive and unchanged until the exec.
// execve needs the closing null to find the end.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  p.reserve(v.size() + 1);
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// In the child: only system calls from here on.
// `slave` is the terminal for all three streams; with `detached` it is only
// standard input and output (the null device), standard error stays unless
// `err_too`, and no terminal is taken.
[[noreturn]] void start_child(int slave, int report, const char* path, char* const* argv, char* const* envp,
                              const char* cwd, bool detached, bool err_too, int err_fd) {
  // The report pipe moves to descriptor 3 so that closing everything above it keeps it.
  if (slave == 3) slave = ::fcntl(3, F_DUPFD, 4);
  // Like `slave` above, a descriptor sitting on 3 would be overwritten by the dup2 below, so it is
  // copied to 4 or higher first.
  if (err_fd == 3) err_fd = ::fcntl(3, F_DUPFD, 4);
  if (report != 3) {
    if (::dup2(report, 3) < 0) ::_exit(127);
    // A descriptor made by dup2 lacks close-on-exec. The flag is set again next, or the parent
    // would not see end of file at the exec.
    report = 3;
  }
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (::setsid() < 0) fail(errno);
  // Only a session leader can take a controlling terminal, so setsid() has to come first.
  if (!detached && ::ioctl(slave, TIOCSCTTY, 0) != 0) fail(errno);
  for (int fd = 0; fd < (detached && !err_too ? 2 : 3); ++fd)
    if (::dup2(slave, fd) < 0) fail(errno);
  if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exec resets caught signals by itself but passes ignored ones on, so each is set to its default
  // here. SIGKILL and SIGSTOP cannot be changed.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) == 0) continue;
    // The C library refuses the two real-time signals it keeps for itself, yet
    // an ignored disposition of theirs survives exec like any other: they are
    // set back through the kernel itself.
    KernelSigaction raw{};
    ::syscall(SYS_rt_sigaction, sig, &raw, nullptr, sizeof(raw.mask));
  }
  ::close_range(4, ~0U, 0);
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  ::execve(path, argv, envp);
  // Reached only when execve failed. resolve() does not check a name with a "/", so a missing one
  // shows up here as ENOENT.
  fail(errno);
  ::_exit(127);
}

}  // namespace

namespace {

Result<pid_t, OsError> start(const Command& cmd, int slave, bool detached, bool err_too = false, int err_fd = -1) {
  auto path = resolve(cmd);
  if (!path) return Err(path.error());
  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
  auto env_s = environment_of(cmd);
  auto argv = pointers(argv_s);
  auto envp = pointers(env_s);
  std::string cwd = cmd.cwd ? cmd.cwd->string() : std::string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(os_error(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved before the closes, which may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Err(os_error(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    start_child(slave, report[1], path->c_str(), argv.data(), envp.data(), cmd.cwd ? cwd.c_str() : nullptr, detached,
                err_too, err_fd);
  }
  ::close(report[1]);
  // The parent's write end is closed by now; held open, it would keep this read from ever seeing
  // end of file.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the child failed and is exiting. It is reaped here, because the caller gets
  // no pid to wait for.
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Err(os_error(err));
  }
  return pid;
}

}  // namespace

Result<pid_t, OsError> spawn(const Command& cmd, int slave) { return start(cmd, slave, false); }

Result<pid_t, OsError> spawn_detached(const Command& cmd, DetachedErr err) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Err(os_error(errno));
  auto r = start(cmd, null, true, err == DetachedErr::null);
  ::close(null);
  return r;
}

Result<pid_t, OsError> spawn_detached_to(const Command& cmd, int err_fd) {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Err(os_error(errno));
  // `err_too` is false because `err_fd` itself becomes descriptor 2; the caller still owns and
  // closes its copy.
  auto r = start(cmd, null, true, false, err_fd);
  ::close(null);
  return r;
}

int exit_code_of(int status) {
  // On Linux, exit 7 arrives as status 1792 (7 * 256) and gives 7.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

}  // namespace jiv::pty_child
