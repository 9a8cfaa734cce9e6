/*
 * Runs one pane's child on a pseudo-terminal and serves it over a Unix socket until the child
 * ends. `run` claims the socket first, then opens the terminal, spawns the child, builds the
 * shared Keeper and starts four detached threads: one copies terminal output into the Keeper, one
 * accepts clients, and two end the child, on SIGTERM or when the socket's directory is gone. The
 * main thread just waits for the child, so every way of stopping goes through the child's death.
 * `run` returns only to report a failure; otherwise the process exits with the child's code.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/text/text.h"
#include "os/owner_lease/owner_lease.h"
#include "os/private_mode/private_mode.h"
#include "os/pty_child/pty_child.h"
#include "protocol/keeper_frame/keeper_frame.h"
#include "worker/pane_keeper/pane_keeper.h"

namespace jiv::pane_keeper {

namespace fs = std::filesystem;

namespace {

std::string err_text(int err) { return pty_child::os_error(err).text; }

// Linux allows 15 characters plus the terminator and refuses a longer name outright, so the name
// is cut: "jiv-keeper-orphan" becomes "jiv-keeper-orph".
void name_thread(const char* name) {
  ::pthread_setname_np(::pthread_self(), std::string(name).substr(0, 15).c_str());
}

// False when the path does not fit with its terminating zero. The memset supplies that zero, since
// the copy leaves it out.
bool fill_addr(const fs::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (p.native().size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.c_str(), p.native().size());
  return true;
}

// A socket file can outlive its process, so its presence proves nothing; only a connection that is
// accepted shows that another keeper is listening.
bool live_listener(const fs::path& p) {
  sockaddr_un a;
  if (!fill_addr(p, a)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return live;
}

// Owns `reader` and closes it at the end. Output goes into the ring before it is sent on. Once the
// child's side of the terminal is closed, read returns 0 or an error, and either ends the loop.
void pty_reader(std::shared_ptr<Keeper> keeper, int reader) {
  name_thread("jiv-keeper-pty");
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(reader, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    keeper->record_output(chunk);
    keeper->send_raw(encode(kOutput, chunk));
  }
  ::close(reader);
}

void acceptor(std::shared_ptr<Keeper> keeper, int listener) {
  name_thread("jiv-keeper-sock");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a signal or one connection that went away, not the listener itself.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // Any local process can reach a socket path; only the user's own may drive the pane.
    if (!peer_allowed(fd)) {
      ::close(fd);
      continue;
    }
    // The id is taken on the accepting thread, so it follows the order of connections and not the
    // order in which client threads happen to start.
    uint64_t id = keeper->next_client();
    try {
      std::thread([keeper, fd, id] {
        name_thread("jiv-keeper-cli");
        bool seated = keeper->seat(id, fd);
        serve_client(keeper, fd, id, seated);
      }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "jiv-agents-worker: spawn keeper client thread: %s\n", e.what());
      ::close(fd);
      break;
    }
  }
  ::close(listener);
}

// Works only because `run` blocks SIGTERM before any thread starts: a thread with the signal
// unblocked could take it and end the process at once. Ending the child wakes the main thread,
// which then cleans up.
void term_waiter(uint32_t child) {
  name_thread("jiv-keeper-term");
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  end_child(child);
}

void orphan_watch(std::shared_ptr<Keeper> keeper, fs::path sock, uint32_t child) {
  name_thread("jiv-keeper-orphan");
  const auto period = orphan_poll();
  const fs::path dir = sock.parent_path();
  int gone_in_a_row = 0;
  for (;;) {
    std::this_thread::sleep_for(period);
    if (dir.empty()) continue;
    struct stat st {};
    bool gone = ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
    // Two misses in a row are needed, and a seated client or any error other than ENOENT starts
    // the count again. With a period of 30000 ms the child is ended between 30 and 60 seconds
    // after the directory vanishes.
    gone_in_a_row = gone && !keeper->seated() ? gone_in_a_row + 1 : 0;
    if (gone_in_a_row < 2) continue;
    std::fprintf(stderr, "jiv-agents-worker: keeper_orphaned sock=%s reason=socket_dir_gone child_pid=%u\n",
                 sock.c_str(), child);
    std::fflush(stderr);
    if (child == 0) ::_exit(1);
    end_child(child);
    return;
  }
}

// Missing parts of the socket's directory are made 0700: a keeper's socket lives
// in a directory only its user can enter (the mux's panes directory).
std::optional<std::string> prepare_dir(const fs::path& dir) {
  std::error_code ec;
  private_mode::create_private_directories(dir, ec);
  if (ec) return "cannot create " + dir.string() + ": " + err_text(ec.value());
  return std::nullopt;
}

}  // namespace

std::string run(const KeeperConfig& config) {
  (void)::setsid();
  // Blocked before the first thread is made, since threads inherit the mask; term_waiter then
  // collects the signal.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

  const fs::path& sock = config.sock;
  if (live_listener(sock)) return "keeper socket " + sock.string() + " already has a live listener behind it";
  std::error_code ec;
  // bind refuses a path that already exists, so a dead keeper's socket file has to go first. The
  // check above must come before this, or a live keeper would lose its socket.
  fs::remove(sock, ec);
  if (sock.has_parent_path()) {
    if (auto refused = prepare_dir(sock.parent_path())) return *refused;
  }
  sockaddr_un addr;
  if (!fill_addr(sock, addr)) return "cannot bind keeper socket " + sock.string() + ": " + err_text(ENAMETOOLONG);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return "cannot bind keeper socket " + sock.string() + ": " + err_text(errno);
  // Owner read and write only: the socket drives an agent's shell.
  mode_t old_mask = ::umask(0177);
  // The mode comes from the umask at this moment: 0777 without 0177 leaves 0600. The umask belongs
  // to the whole process, so it is changed and restored while there is still one thread.
  int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(listener, 64) != 0) {
    int err = bound != 0 ? bind_err : errno;
    ::close(listener);
    return "cannot bind keeper socket " + sock.string() + ": " + err_text(err);
  }

  auto pair = pty_child::open_pair(config.rows, config.cols);
  if (!pair) return "openpty: " + pair.error().text;
  int reader = ::fcntl(pair->master, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) return "pty reader: " + err_text(errno);

  auto cmd = pty_child::pane_command(config.argv[0], config.cwd, config.session, config.pane_key);
  cmd.args.assign(config.argv.begin() + 1, config.argv.end());
  // Holds a placeholder error so that the result outlives the lock, which covers the spawn alone.
  Result<pid_t, pty_child::OsError> spawned = Err(pty_child::OsError{});
  {
    std::lock_guard lock(pty_child::fork_lock());
    spawned = pty_child::spawn(cmd, pair->slave);
  }
  ::close(pair->slave);
  if (!spawned) return "spawn " + config.argv[0] + ": " + spawned.error().text;
  const pid_t child = *spawned;
  int writer = ::fcntl(pair->master, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    end_child(static_cast<uint32_t>(child));
    return "pty writer: " + err_text(errno);
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would give a negative time; it is reported as 0.
  const int64_t started_at = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());

  json_text::Json info = json_text::Json::object();
  info["v"] = 2;
  info["keeper_pid"] = ::getpid();
  info["child_pid"] = child;
  info["argv"] = config.argv;
  info["cwd"] = text::utf8_lossy(config.cwd.string());
  info["rows"] = config.rows;
  info["cols"] = config.cols;
  info["started_at"] = started_at;
  if (auto id = session_id_from_argv(config.argv))
    info["session_id"] = *id;
  else
    info["session_id"] = nullptr;
  const uint32_t child_pid = static_cast<uint32_t>(child);
  auto keeper = std::make_shared<Keeper>(config.ring_bytes, std::move(info), pair->master, writer, child_pid,
                                         drift::ExeFingerprint::current());

  if (auto owner = test_run::declared_owner_from_env()) {
    const uint32_t owner_pid = owner->pid;
    const uint64_t owner_birth = owner->birth;
    (void)test_run::spawn_owner_watchdog(owner_pid, owner_birth, "jiv-keeper-test-owner", [=] {
      // The line goes out before the kill: the main thread exits the process as soon as the child is reaped.
      std::fprintf(stderr,
                   "jiv-agents-worker: test_keeper_reaped child_pid=%u owner_pid=%u owner_birth=%llu\n", child_pid,
                   owner_pid, static_cast<unsigned long long>(owner_birth));
      std::fflush(stderr);
      ::kill(static_cast<pid_t>(child_pid), SIGKILL);
    });
  }

  // Names the thread being started, so that the refusal below can say which one failed. By then
  // the child is running and must be ended before returning.
  const char* stage = "pty reader thread";
  try {
    std::thread(pty_reader, keeper, reader).detach();
    stage = "accept thread";
    std::thread(acceptor, keeper, listener).detach();
    stage = "term thread";
    std::thread(term_waiter, child_pid).detach();
    stage = "orphan thread";
    std::thread(orphan_watch, keeper, sock, child_pid).detach();
  } catch (const std::system_error& e) {
    end_child(child_pid);
    fs::remove(sock, ec);
    return std::string(stage) + ": " + e.what();
  }

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + err_text(errno);
  }
  const int code = pty_child::exit_code_of(status);
  // Clients are told the exit code before the process goes. _exit runs no destructors and flushes
  // no streams, which suits the detached threads still using the Keeper but makes the two flushes
  // below necessary.
  keeper->send_raw(encode_exit(static_cast<uint32_t>(code)));
  fs::remove(sock, ec);
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace jiv::pane_keeper
