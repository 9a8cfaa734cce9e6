/*
 * Runs the long-lived process that serves one graph store over a Unix socket, with settings taken
 * from its arguments and the environment. Startup order matters: run() takes the seat, probes the
 * path for a live listener, and only then removes what is there and binds. A polling accept loop
 * then hands each connection from the same user to a detached thread running serve_client() on the
 * shared store state. Threads and loop share a stop flag, where 1 ends the loop, and a count of
 * connections being served, which holds back the idle checks. The socket and seat are tidied on
 * leaving only if the path was not taken over.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"
#include "graph/keeper_serve/dispatch.h"
#include "graph/keeper_serve/store_exec.h"
#include "graph/store/graph_db.h"
#include "os/env/env.h"
#include "os/owner_lease/owner_lease.h"
#include "plans/plan_doc_keeper/plan_docs.h"
#include "worker/store_keeper/store_keeper.h"
#include "worker/store_keeper/store_socket.h"

namespace jiv::store_keeper {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The escalation scoreboard over the rows the caller sends; its refusals are the caller's to mend.
graph_keeper::Out<json_text::Json> handle_scoreboard_escalation(graph_keeper::StoreState&, const json_text::Json& params) {
  auto answer = scoreboard_escalation::view(params);
  if (!answer) return Err(graph_keeper::Fail::invalid(answer.error()));
  return std::move(*answer);
}

// Leaves with status 3 through _exit, which skips the removal of the socket and the seat, since
// both belong to the other keeper.
[[noreturn]] void owned_elsewhere(const fs::path& sock, const char* how) {
  std::fprintf(stderr, "store keeper: %s is owned by a live keeper (%s); exiting\n", sock.c_str(), how);
  // _exit does not flush stdio buffers, so this has to happen first.
  std::fflush(nullptr);
  ::_exit(3);
}

bool unix_address(const fs::path& sock, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = sock.native();
  // One byte must stay free for the terminator: Linux gives sun_path 108 bytes, so 107 is the
  // longest path that fits.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.data(), s.size());
  return true;
}

// A connected client socket to `sock`, or -1.
int connect_to(const fs::path& sock) {
  sockaddr_un addr{};
  if (!unix_address(sock, addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A stream may deliver fewer bytes than asked for, so this loops until `n` are in. A signal is
// retried; end of stream, an error or an expired receive time-out gives false.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Whether a keeper answers a status frame on `sock` within the probe's time-outs.
bool identify_answered(const fs::path& sock) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(sock, ec))) return false;
  int fd = connect_to(sock);
  if (fd < 0) return false;
  // 0.75 seconds, applied to each blocking send or receive and not to the probe as a whole.
  timeval tv{0, 750000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = write_all(fd, encode(kStatus, {}));
  char header[5];
  ok = ok && read_exact(fd, header, 5);
  if (ok) {
    std::uint32_t len = 0;
    // The length is little-endian: bytes 02 01 00 00 give 2 + 256 = 258. The cast to unsigned char
    // keeps bytes above 127 from being sign-extended.
    for (int i = 0; i < 4; ++i) len |= static_cast<std::uint32_t>(static_cast<unsigned char>(header[1 + i])) << (8 * i);
    // At most 1 MiB is read. The body's content is not looked at, so the start of a longer reply
    // proves a live keeper just as well.
    len = std::min<std::uint32_t>(len, 1048576);
    std::string body(len, '\0');
    ok = read_exact(fd, body.data(), len);
  }
  ::close(fd);
  return ok;
}

// The kernel supplies the peer's user id, so the client cannot choose it. If it cannot be read,
// the connection is refused.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

}  // namespace

// Unset gives 600 seconds. Zero or text that is no number gives nullopt, which turns the idle exit
// off; "15" gives 15 seconds.
std::optional<std::chrono::seconds> idle_exit_from(const std::optional<std::string>& value) {
  if (!value) return std::chrono::seconds(600);
  std::string_view t = text::trim(*value);
  if (t == "0") return std::nullopt;
  auto n = text::parse_decimal<std::uint64_t>(t, {.plus = true});
  if (!n || *n == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*n, INT64_MAX / 2)));
}

// Unlike the idle limit, unparsable text falls back to the default of 30 seconds. Zero is kept and
// means a check on every idle turn of the loop.
std::chrono::seconds drift_period_from(const std::optional<std::string>& value) {
  if (!value) return std::chrono::seconds(30);
  auto n = text::parse_decimal<std::uint64_t>(*value, {.plus = true});
  if (!n) return std::chrono::seconds(30);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*n, INT64_MAX / 2)));
}

// Arguments are read left to right and a repeated option replaces the earlier value. An unknown
// argument is reported before a missing --sock or --graph, as those are checked after the loop.
Result<KeeperConfig, std::string> parse_store_keeper_args(const std::vector<std::string>& args) {
  KeeperConfig c;
  std::optional<std::string> sock, graph;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--store-keeper") continue;
    if (a == "--canonical") {
      c.canonical = true;
      continue;
    }
    if (a == "--sock" || a == "--graph" || a == "--events" || a == "--session" || a == "--lock-timeout-secs") {
      if (i + 1 >= args.size()) return Err(a + " needs a value");
      // The next argument is taken as the value whatever it looks like: "--sock --graph" sets the
      // socket path to "--graph".
      const std::string& v = args[++i];
      if (a == "--sock") {
        sock = v;
      } else if (a == "--graph") {
        graph = v;
      } else if (a == "--events") {
        c.events = v;
      } else if (a == "--session") {
        c.session = v;
      } else {
        auto secs = store_exec::lock_timeout_secs(v);
        if (!secs) return Err(std::string("--lock-timeout-secs needs a number"));
        c.lock_timeout = std::chrono::seconds(
            static_cast<std::chrono::seconds::rep>(std::min<std::uint64_t>(*secs, INT64_MAX / 2)));
      }
      continue;
    }
    return Err("unknown arg: " + a);
  }
  c.idle_exit = idle_exit_from(env::var("JIV_STORE_KEEPER_IDLE_SECS"));
  if (!sock) return Err(std::string("missing --sock"));
  if (!graph) return Err(std::string("missing --graph"));
  c.sock = *sock;
  c.graph = *graph;
  return c;
}

// Returns normally only after an orderly end. A live keeper elsewhere ends the process with 3, and
// other failures mostly come back as an error text. SIGPIPE is ignored so that writing to a client
// that has gone fails that write instead of killing the process.
Result<void, std::string> run(const KeeperConfig& config) {
  ::signal(SIGPIPE, SIG_IGN);
  (void)::setsid();
  const fs::path& sock = config.sock;
  if (auto refusal = prepare_socket_dir(sock)) {
    // A refusal with this prefix is already a finished message and ends the process with 2; others
    // go back to the caller.
    if (refusal->starts_with("store keeper: ")) {
      std::fprintf(stderr, "%s\n", refusal->c_str());
      std::fflush(nullptr);
      ::_exit(2);
    }
    return Err(*refusal);
  }
  // The seat comes before anything touches the socket path. Without it, two keepers starting
  // together could each remove the socket the other had just bound.
  auto seat = take_seat(sock);
  if (!seat) owned_elsewhere(sock, "lock held");
  // The probes catch a listener that runs without holding the seat.
  if (identify_answered(sock)) owned_elsewhere(sock, "Identify answered");
  // A listener too slow to answer the status frame still owns the path, so being able to connect
  // is enough to give way.
  if (int fd = connect_to(sock); fd >= 0) {
    ::close(fd);
    owned_elsewhere(sock, "connect before bind");
  }
  std::error_code ec;
  // bind fails on any existing file, even one nobody listens on, so the leftover has to go first.
  // A failed removal shows up as a bind error.
  fs::remove(sock, ec);
  // Failing to open the store is logged and startup goes on, so a store that does not exist yet
  // can still be served.
  if (auto v = backlog::version(config.graph); !v)
    std::fprintf(stderr, "store keeper: store not opened at startup: %s\n", v.error().message().c_str());

  sockaddr_un addr{};
  if (!unix_address(sock, addr)) return Err(fmt::format("cannot bind {}: {}", sock.string(), std::strerror(ENAMETOOLONG)));
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return Err(fmt::format("cannot bind {}: {}", sock.string(), std::strerror(errno)));
  // Only this user may connect: the socket is made private as it is bound.
  mode_t saved = ::umask(077);
  int bound = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because the calls that follow may overwrite errno.
  int bind_errno = errno;
  ::umask(saved);
  if (bound != 0) {
    ::close(listener);
    if (bind_errno == EADDRINUSE) owned_elsewhere(sock, "bind in use");
    return Err(fmt::format("cannot bind {}: {}", sock.string(), std::strerror(bind_errno)));
  }
  if (::listen(listener, 128) != 0) return Err(fmt::format("cannot bind {}: {}", sock.string(), std::strerror(errno)));

  // Remembers which socket file was just bound, so that the loop and the final tidying can tell it
  // from a later one at the same path.
  auto identity = socket_identity(sock);
  auto fingerprint = drift::ExeFingerprint::current();
  // The handlers are registered before the loop starts, so no connection is served without them.
  graph_keeper::set_method_handler("plan_docs", &plan_doc::keeper::handle_plan_docs);
  graph_keeper::set_method_handler("scoreboard_escalation", &handle_scoreboard_escalation);
  auto st = store_exec::fresh_store_state(config.graph, config.canonical, config.lock_timeout, config.events);
  st->socket_identity = identity;
  st->start_fingerprint = fingerprint;

  graph_keeper::Json base = graph_keeper::Json::object();
  base["v"] = 1;
  base["keeper_pid"] = static_cast<std::int64_t>(::getpid());
  base["graph"] = config.graph.string();
  base["session"] = config.session;
  base["started_at"] = time_text::unix_secs_or_zero(time_text::now());
  // These fields stay the same for the life of the process, so they are turned into text once and
  // each connection gets a copy.
  const std::string status_base = json_text::compact_dumps(base);

  // Both counters are shared pointers because the detached threads may still use them after run()
  // has returned.
  auto stop_flag = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto active = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto drift_period = drift_period_from(env::var("JIV_STORE_KEEPER_DRIFT_CHECK_SECS"));
  if (auto owner = test_run::declared_owner_from_env()) {
    const std::uint32_t pid = owner->pid;
    const std::uint64_t birth = owner->birth;
    (void)test_run::spawn_owner_watchdog(pid, birth, "jiv-store-test-owner", [stop_flag, pid, birth] {
      std::fprintf(stderr, "jiv-agents-worker: test_keeper_reaped graph_keeper owner_pid=%u owner_birth=%llu\n", pid,
                   static_cast<unsigned long long>(birth));
      std::fflush(stderr);
      // The watchdog only raises the flag; the loop sees it on its next turn and does the tidying
      // itself.
      stop_flag->exchange(1);
    });
  }
  // A blocking accept would keep the loop from looking at the stop flag and its timers. On Linux
  // accepted sockets do not inherit this flag, so clients stay blocking.
  int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0)
    return Err(fmt::format("cannot poll {}: {}", sock.string(), std::strerror(errno)));

  // All timers start now, so a keeper that no client ever reaches still ends after the idle limit.
  auto last_accept = Clock::now(), last_identity = last_accept, last_drift = last_accept;
  while (true) {
    if (stop_flag->load() == 1) break;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      last_accept = Clock::now();
      if (!peer_is_us(fd)) {
        ::close(fd);
        continue;
      }
      // Counted before the thread exists; otherwise the loop could find zero and leave as idle
      // with a connection just accepted.
      active->fetch_add(1);
      try {
        std::thread([st, fd, status_base, stop_flag, active, sock] {
          serve_client(*st, fd, status_base, *stop_flag, sock);
          active->fetch_sub(1);
        }).detach();
      } catch (...) {
        // Without a thread nobody else would lower the count, and the keeper would never look idle
        // again.
        active->fetch_sub(1);
        ::close(fd);
      }
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto now = Clock::now();
      bool idle = active->load() == 0;
      // A path that now leads to another socket means new clients no longer reach this keeper, so
      // it gives way.
      if (idle && now - last_identity >= std::chrono::seconds(1)) {
        last_identity = now;
        if (identity && !seat_still_ours(sock, identity)) owned_elsewhere(sock, "inode moved");
      }
      // A replaced program file ends the loop the orderly way, but only between clients, so no
      // request is cut off by the change.
      if (idle && now - last_drift >= drift_period) {
        last_drift = now;
        if (fingerprint && drift::classify(fingerprint, drift::ExeFingerprint::of(fingerprint->path)) ==
                               drift::Outcome::drift)
          break;
      }
      // With the default limit, the keeper leaves 600 seconds after its last accepted connection,
      // provided none is still being served.
      if (config.idle_exit && idle && now - last_accept >= *config.idle_exit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The client gave up before it was accepted, or a signal came in; neither concerns the
    // listener.
    if (errno == ECONNABORTED || errno == EINTR) continue;
    return Err(fmt::format("accept failed on {}: {}", sock.string(), std::strerror(errno)));
  }
  // With no identity recorded there is nothing to compare, and the path is treated as this
  // keeper's own. After a takeover both the file and the seat's lock file are left alone.
  if (!identity || seat_still_ours(sock, identity)) {
    fs::remove(sock, ec);
    release_seat(sock);
  }
  std::fflush(nullptr);
  // Connections still being served end with the process, not under its teardown.
  if (active->load() != 0) ::_exit(0);
  return {};
}

}  // namespace jiv::store_keeper
