#include "client/rpc/client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "client/rpc/request.h"
#include "config/agents_config/agents_config.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/env/variables.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/store_reset.h"

extern char** environ;

namespace jiv::client {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteBound = 5s;
constexpr auto kStartBudget = 10s;
constexpr auto kPoll = 25ms;
constexpr std::chrono::milliseconds kDefaultDeadline = 120s;
// How much of what the daemon logged since a failed start is shown.
constexpr std::size_t kLogTailCap = 1024 * 1024;

std::string errno_text(int e) { return std::strerror(e); }

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string s = "signal: " + std::to_string(sig);
    if (abbrev) s += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "status " + std::to_string(status);
}

bool connects(const fs::path& sock) {
  auto fd = connect_unix(sock);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

// A name as one absolute path: a bare word is found on PATH (falling back to the
// working directory), anything with a slash is taken relative to the working
// directory. The same path is checked and then executed, never searched again.
fs::path absolute_program(const std::string& value) {
  if (value.empty()) return fs::path();
  if (value.find('/') == std::string::npos) {
    if (auto found = bounded_cmd::search_env_path(value)) return fs::absolute(*found);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(value, ec);
  return ec ? fs::path(value) : abs;
}

std::string read_log_tail(const fs::path& log, uint64_t offset, bool* ok) {
  auto read = safe_read::read_regular_span(log, offset, kLogTailCap);
  if (!read) {
    *ok = false;
    return {};
  }
  *ok = true;
  return text::utf8_lossy(*read);
}

ClientError exited_during_startup(int status, const fs::path& log, uint64_t offset) {
  bool ok = false;
  std::string tail = read_log_tail(log, offset, &ok);
  std::string folded = ok ? fold_repeated_lines(tail) : std::string();
  std::string detail = folded.empty() ? "no stderr captured" : "daemon stderr: " + folded;
  return ClientError{ClientError::Kind::exited_during_startup, exit_status_text(status), detail, {}};
}

Result<pid_t, ClientError> spawn_daemon(const paths::AgentsHome& home, const fs::path& bin, const fs::path& log,
                                        uint64_t* log_offset) {
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  *log_offset = ec ? 0 : size;
  int err_fd = safe_read::open_regular_append(log, 0666).value_or(-1);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  // The daemon serves every session and outlives the client that starts it: it
  // inherits no session's markers and none of the test, benchmark or guard
  // switches of its first client (the table says which variables those are).
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    if (env::passes_to_daemon(name)) env[std::move(name)] = kv.substr(eq + 1);
  }
  env["JIV_AGENTS_HOME"] = home.path().string();
  // JIV_AGENTS_WORKER_BIN passes through unchanged with the rest of the environment.
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = bin.string();
  std::string home_arg = home.path().string();
  std::vector<char*> argv = {prog.data(), const_cast<char*>("--home"), home_arg.data(), nullptr};

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    if (err_fd >= 0) ::close(err_fd);
    if (null_fd >= 0) ::close(null_fd);
    return Err(ClientError{ClientError::Kind::io, errno_text(e), {}, {}});
  }
  if (pid == 0) {
    if (null_fd >= 0) ::dup2(null_fd, 1);
    if (err_fd >= 0)
      ::dup2(err_fd, 2);
    else if (null_fd >= 0)
      ::dup2(null_fd, 2);
    // Nor any descriptor its client left open: a server's client connections
    // must end when the server closes them, not when the daemon does.
    (void)::close_range(3, ~0U, 0);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (err_fd >= 0) ::close(err_fd);
  if (null_fd >= 0) ::close(null_fd);
  return pid;
}

// A stream failure of the exchange for `method`: a deadline that ran out names the
// method and the bound; anything else is the codec's failure.
ClientError exchange_failure(const protocol::StreamError& e, const std::string& method,
                             std::chrono::milliseconds bound) {
  if (e.timed_out) return ClientError{ClientError::Kind::no_response, method, {}, bound};
  return ClientError::codec_failure(e.error);
}

using Instant = std::chrono::steady_clock::time_point;

// One request and its answer on `fd`, which it closes. With `cut_at`, neither
// side waits past it, and `cut` says whether that is why it failed.
Result<protocol::Response, ClientError> exchange(int fd, const protocol::Request& req,
                                                 std::optional<Instant> cut_at = std::nullopt, bool* cut = nullptr) {
  // A step's own bound, or `cut_at` when that comes first; a time-out is then the cut's.
  bool step_cut = false;
  const auto capped = [&](Instant own) {
    step_cut = cut_at && *cut_at <= own;
    return step_cut ? *cut_at : own;
  };
  const auto note_cut = [&](const protocol::StreamError& e) {
    if (cut && step_cut && e.timed_out) *cut = true;
  };
  auto now = std::chrono::steady_clock::now();
  auto w = protocol::write_request(fd, req, capped(now + kWriteBound));
  if (!w) {
    ::close(fd);
    note_cut(w.error());
    return Err(exchange_failure(w.error(), req.method, kWriteBound));
  }
  auto deadline = response_deadline();
  auto r = protocol::read_response(fd, capped(std::chrono::steady_clock::now() + deadline));
  ::close(fd);
  if (!r) {
    note_cut(r.error());
    return Err(exchange_failure(r.error(), req.method, deadline));
  }
  // The daemon reads the registry for most answers and says when the store it
  // read came back without its rows: that must not pass for an empty fleet at
  // this door either.
  if (r->warning) registry_store::announce_warning(*r->warning);
  return std::move(*r);
}

}  // namespace

ClientError ClientError::codec_failure(protocol::ProtocolError e) {
  ClientError out(Kind::protocol);
  out.protocol_error = std::move(e);
  return out;
}

std::string ClientError::message() const {
  switch (kind) {
    case Kind::protocol:
      return "protocol: " + (protocol_error ? protocol_error->message() : detail);
    case Kind::io:
      return "io: " + detail;
    case Kind::start_timed_out:
      return "daemon did not come up within " + format_duration(budget) +
             " of being started (a preceding wait on an incumbent is not counted here, so the wall time can be "
             "longer)";
    case Kind::incumbent_unresponsive:
      return "a daemon holds the supervisor singleton lock but did not answer within " + format_duration(budget) +
             " - it is alive and saturated, not absent";
    case Kind::exited_during_startup:
      return "daemon exited during startup with status " + detail + " - " + extra;
    case Kind::daemon_binary_not_found:
      return "daemon binary not found: " + detail +
             " - the jiv-agents triad (client/daemon/worker) is split here. Run `jiv doctor update` to redeploy the "
             "pair, or set JIV_AGENTS_DAEMON_BIN to a coherent same-build daemon.";
    case Kind::not_running:
      return "daemon is not running";
    case Kind::no_response:
      return "no response from the daemon for `" + detail + "` within " + format_duration(budget) +
             " - it is either wedged (listening, not serving) or still working a slow handler. `jiv agents restart "
             "--force` recovers a wedged holder; retry before assuming one";
  }
  return detail;
}

std::string format_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000);
  frac.insert(0, 3 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

fs::path resolve_daemon_bin() {
  if (auto v = env::var("JIV_AGENTS_DAEMON_BIN")) return absolute_program(*v);
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path() / "jiv-agents-daemon";
  return absolute_program("jiv-agents-daemon");
}

std::chrono::milliseconds response_deadline() {
  auto v = env::var("JIV_AGENTS_RESPONSE_DEADLINE_MS");
  if (!v) return kDefaultDeadline;
  auto n = text::parse_decimal<uint64_t>(*v);
  if (!n) return kDefaultDeadline;
  if (*n > static_cast<uint64_t>(INT64_MAX / 2)) return std::chrono::milliseconds(INT64_MAX / 2);
  return std::chrono::milliseconds(static_cast<int64_t>(*n));
}

bool daemon_lock_is_free(const paths::AgentsHome& home) {
  int fd = safe_read::open_regular(home.supervisor_sock_lock(), O_WRONLY | O_CREAT, 0666).value_or(-1);
  if (fd < 0) return true;
  bool free = true;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) free = false;
  ::close(fd);
  return free;
}

std::string fold_repeated_lines(const std::string& text) {
  struct Entry {
    std::string key;
    size_t count;
  };
  std::vector<Entry> entries;
  std::map<std::string, size_t> index;
  std::string last_key;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t end = line.find_last_not_of(" \t\r\n\v\f");
    std::string key = end == std::string::npos ? std::string() : line.substr(0, end + 1);
    if (!key.empty() && key.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      last_key = key;
      auto it = index.find(key);
      if (it == index.end()) {
        index[key] = entries.size();
        entries.push_back({key, 1});
      } else {
        entries[it->second].count++;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (!entries.empty() && index.count(last_key)) {
    size_t i = index[last_key];
    Entry e = entries[i];
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    entries.push_back(e);
  }
  if (entries.size() > 20) entries.erase(entries.begin(), entries.end() - 20);
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n";
    out += entries[i].key;
    if (entries[i].count >= 2) out += " (x" + std::to_string(entries[i].count) + ")";
  }
  return out;
}

std::string ConnectError::message() const { return errno_text(code); }

namespace {

// The connection of `connect_unix`; with `until`, made without blocking: a
// daemon that has stopped accepting fills its listen queue, and a connect that
// finds it full is tried again until `until`, then given up (nothing).
std::optional<Result<int, ConnectError>> connect_socket(const fs::path& path, std::optional<Instant> until) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof(addr.sun_path)) return Err(ConnectError{ENAMETOOLONG});
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (until ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return Err(ConnectError{errno});
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    if (until && e == EAGAIN) {
      if (std::chrono::steady_clock::now() >= *until) {
        ::close(fd);
        return std::nullopt;
      }
      std::this_thread::sleep_for(1ms);
      continue;
    }
    ::close(fd);
    return Err(ConnectError{e});
  }
  return fd;
}

}  // namespace

Result<int, ConnectError> connect_unix(const fs::path& path) { return *connect_socket(path, std::nullopt); }

Result<void, ClientError> ensure_daemon(const paths::AgentsHome& home, const fs::path& daemon_bin) {
  const fs::path sock = home.supervisor_sock();
  if (connects(sock)) return {};
  struct stat st {};
  if (daemon_bin.empty() || ::stat(daemon_bin.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return Err(ClientError{ClientError::Kind::daemon_binary_not_found, daemon_bin.string(), {}, {}});

  auto t0 = std::chrono::steady_clock::now();
  if (!daemon_lock_is_free(home)) {
    for (;;) {
      if (std::chrono::steady_clock::now() - t0 >= kStartBudget)
        return Err(ClientError{ClientError::Kind::incumbent_unresponsive, {}, {}, kStartBudget});
      if (connects(sock)) return {};
      if (daemon_lock_is_free(home)) break;
      std::this_thread::sleep_for(kPoll);
    }
  }

  auto t1 = std::chrono::steady_clock::now();
  std::fputs("(lazy-starting daemon)\n", stderr);
  std::error_code ec;
  private_mode::create_private_directories(home.path(), ec);
  const fs::path log = home.path() / "daemon.stderr.log";
  uint64_t offset = 0;
  JIV_ASSIGN_OR_RETURN(const pid_t pid, spawn_daemon(home, daemon_bin, log, &offset));
  bool reaped = false;
  for (;;) {
    if (std::chrono::steady_clock::now() - t1 >= kStartBudget)
      return Err(ClientError{ClientError::Kind::start_timed_out, {}, {}, kStartBudget});
    if (connects(sock)) return {};
    if (!reaped) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!success || daemon_lock_is_free(home)) return Err(exited_during_startup(status, log, offset));
        // Another daemon won the race for the lock: wait for its socket.
        for (;;) {
          if (std::chrono::steady_clock::now() - t1 >= kStartBudget)
            return Err(ClientError{ClientError::Kind::start_timed_out, {}, {}, kStartBudget});
          if (connects(sock)) return {};
          std::this_thread::sleep_for(kPoll);
        }
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

Result<protocol::Response, ClientError> call(const paths::AgentsHome& home, const fs::path& daemon_bin,
                                             const protocol::Request& req) {
  // A running daemon is asked on the connection that finds it: a probe of its
  // own first would cost every call a second connection for the daemon to take.
  if (auto first = connect_unix(home.supervisor_sock())) return exchange(*first, req);
  JIV_TRY(ensure_daemon(home, daemon_bin));
  auto fd = connect_unix(home.supervisor_sock());
  if (!fd) return Err(ClientError{ClientError::Kind::io, fd.error().message(), {}, {}});
  return exchange(*fd, req);
}

namespace {

ClientError not_connected(const ConnectError& e) {
  // No socket file, or a stale one nobody listens on: no daemon runs.
  if (e.code == ENOENT || e.code == ECONNREFUSED) return ClientError{ClientError::Kind::not_running, {}, {}, {}};
  return ClientError{ClientError::Kind::io, e.message(), {}, {}};
}

}  // namespace

Result<protocol::Response, ClientError> call_if_running(const paths::AgentsHome& home, const protocol::Request& req) {
  auto fd = connect_unix(home.supervisor_sock());
  if (!fd) return Err(not_connected(fd.error()));
  return exchange(*fd, req);
}

// Every step is bounded by the same instant (the connect, the send and the
// answer), so the caller's own thread can give up on a slow daemon at its bound.
std::optional<Result<protocol::Response, ClientError>> call_running_within(const paths::AgentsHome& home,
                                                                           const protocol::Request& req,
                                                                           std::chrono::milliseconds bound) {
  const Instant until = std::chrono::steady_clock::now() + bound;
  auto fd = connect_socket(home.supervisor_sock(), until);
  if (!fd) return std::nullopt;
  if (!*fd) return Err(not_connected(fd->error()));
  bool cut = false;
  auto answer = exchange(**fd, req, until, &cut);
  if (cut) return std::nullopt;
  return answer;
}

}  // namespace jiv::client
