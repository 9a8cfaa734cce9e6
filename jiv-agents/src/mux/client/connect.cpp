/*
 * Gets the client a connected socket to a session's server, starting that server when none
 * answers. connect_or_spawn fills in the real spawn and notice functions and hands over to
 * connect_or_spawn_with, which tries the socket, waits while a server is busy, and otherwise
 * spawns one and polls until it accepts. The spawn step builds the child's environment, including
 * an owner lease when one can be proved, and detaches the child from the terminal. The mux
 * directory is prepared first, before any connect or spawn.
 */
#include "board/backlog_view/scope.h"
#include "mux/client/connect.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text/text.h"
#include "mux/client/log.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "mux/settings/config_lookup.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace jiv::mux_client {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The three describe one owner together, so child_environment strips them all; an inherited part
// could otherwise be paired with another process's values.
constexpr const char* kLeaseVars[] = {"JIV_OWNER_PID", "JIV_OWNER_BIRTH", "JIV_OWNER_SESSION"};

// A timeout is the sign of a server that exists but is busy. Any other connect error lets the
// caller go on to spawn one.
bool timed_out(const mux_session::IoError& e) { return e.code.value() == ETIMEDOUT; }

// The pauses between attempts at a busy server that refuse at once: a full
// backlog refuses without waiting, so back-to-back attempts would spin a core
// for as long as the server stays busy. They grow to a quarter second, the
// longest a client waits to find the server free again.
constexpr std::chrono::milliseconds kFirstBusyPause{10};
constexpr std::chrono::milliseconds kLongestBusyPause{250};

// An unset seam falls back to the steady clock, which changes to the system time do not move.
Clock::time_point now_of(const ConnectSeams& seams) { return seams.now ? seams.now() : Clock::now(); }

void pause_for(const ConnectSeams& seams, std::chrono::milliseconds d) {
  if (seams.pause)
    seams.pause(d);
  else
    std::this_thread::sleep_for(d);
}

Result<os_fd::Fd, mux_session::IoError> attempt(const fs::path& socket, std::chrono::milliseconds limit) {
  auto fd = mux_session::connect_unix_timeout(socket, limit);
  if (!fd) return Err(fd.error());
  return os_fd::Fd(*fd);
}

os_fd::Fd connected(const fs::path& socket, os_fd::Fd fd) {
  e2e_client_log("connected to live server at " + socket.string());
  return fd;
}

void to_stderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// The environment the server starts with: the client's, without any lease it
// was handed, plus what `set` gives.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  // Names in `set` are dropped from the inherited entries before being appended, so each has a
  // single entry and a lookup cannot find the old value first.
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' makes find return npos, and the whole entry is then taken as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool dropped = std::any_of(std::begin(kLeaseVars), std::end(kLeaseVars), [&](const char* v) {
      return name == v;
    }) || std::any_of(set.begin(), set.end(), [&](const auto& kv) { return name == kv.first; });
    if (!dropped) out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

fs::path server_log_path(const fs::path& socket) { return mux_session::side_file(socket, "log"); }

namespace server_spawn {

// Accepts 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_'. The cast to unsigned char
// matters because isalnum is undefined for negative values, and the 0x80 bound keeps the locale
// from admitting more letters.
bool valid_owner_session(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_';
  });
}

// Builds a lease from an owner's session, pid and birth, or returns nothing if a part is malformed
// or cannot be confirmed. An invalid session in the first variable falls through to the second,
// but a bad pid or birth refuses the lease instead of falling back to a default.
std::optional<Lease> granted_lease(const LeaseSources& from) {
  std::optional<std::string> session;
  for (const char* name : {"JIV_OWNER_SESSION", "CODEX_COMPANION_SESSION_ID"}) {
    auto v = from.var(name);
    if (v && valid_owner_session(*v)) {
      session = std::move(v);
      break;
    }
  }
  if (!session) return std::nullopt;

  // Without JIV_OWNER_PID the client itself is the owner.
  uint32_t pid = from.own_pid;
  if (auto raw = from.var("JIV_OWNER_PID")) {
    auto parsed = text::parse_decimal<uint32_t>(*raw);
    if (!parsed) return std::nullopt;
    pid = *parsed;
  }
  // 0 and 1 name no owner a server could outlive meaningfully: the kernel and init.
  if (pid <= 1) return std::nullopt;

  uint64_t birth = 0;
  if (auto raw = from.var("JIV_OWNER_BIRTH")) {
    auto parsed = text::parse_decimal<uint64_t>(*raw);
    if (!parsed || *parsed == 0) return std::nullopt;
    birth = *parsed;
  } else {
    auto read = from.start_time(pid);
    if (!read) return std::nullopt;
    birth = *read;
  }
  // Read again: the pid must still name the process that was born then.
  auto live = from.start_time(pid);
  // A pid can be reused after its process ends. With pid 4321 and birth 900, a start time now read
  // as 950 means another process holds 4321, and no lease is granted.
  if (!live || *live != birth) return std::nullopt;
  return Lease{pid, birth, std::move(*session)};
}

// Success means the process was started, not that it is listening; connect_or_spawn_with finds
// that out by connecting.
Result<void, std::string> spawn_server(const fs::path& socket) {
  std::error_code ec;
  const fs::path exe = census::own_executable(ec);
  if (ec) return Err("cannot find own binary: " + ec.message());
  const fs::path log = server_log_path(socket);
  // Append mode keeps the earlier servers' lines, which attach_once_more reads through
  // last_shutdown_line.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (log_fd < 0) return Err(std::string("cannot open server log: ") + std::strerror(errno));
  os_fd::Fd log_hold(log_fd);

  std::vector<std::pair<std::string, std::string>> set;
  const LeaseSources sources{[](const char* n) { return env::var(n); }, static_cast<uint32_t>(::getpid()),
                             [](uint32_t pid) { return process_proof::process_start_time(pid); }};
  if (auto lease = granted_lease(sources)) {
    set.emplace_back("JIV_OWNER_PID", std::to_string(lease->pid));
    set.emplace_back("JIV_OWNER_BIRTH", std::to_string(lease->birth));
    set.emplace_back("JIV_OWNER_SESSION", lease->session);
  }
  // A value already in the environment wins over the configuration. Only a configured "off" is
  // passed on; with any other value the variable stays unset.
  if (!env::is_set("JIV_MUX_SHELL_INTEGRATION")) {
    auto configured = mux_config::mux_setting(fs::current_path(ec), "mux", "shell_integration");
    if (configured && text::trim(*configured) == "off") set.emplace_back("JIV_MUX_SHELL_INTEGRATION", "off");
  }
  // The server latches the board scope it starts with, so the client decides it
  // here, where the user's repository and configuration are in view.
  if (!env::is_set("JIV_BOARD_SCOPE"))
    set.emplace_back("JIV_BOARD_SCOPE",
                     backlog_view::board_scope_wire(backlog_view::resolve_board_scope(fs::current_path(ec)).scope));
  std::vector<std::string> envs = child_environment(set);
  std::vector<char*> envp;
  // These pointers refer into the strings of `envs`, so that vector must stay unchanged until
  // posix_spawn returns.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = exe.string(), flag = "--server", where = socket.string();
  char* argv[] = {prog.data(), flag.data(), where.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The log descriptor is close-on-exec, but the copy that dup2 makes is not, so the server keeps
  // the log as its standard error.
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Out of the terminal's session and process group: the server outlives the
  // terminal, and the terminal's signals are not its own.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so the message is made from rc and not from
  // errno.
  if (rc != 0) return Err(std::string("cannot spawn the mux server: ") + std::strerror(rc));
  return {};
}

}  // namespace server_spawn

// With `wait` false, a busy server or one not up by the deadline is an error. With `wait` true
// both loops go on without a time limit, though a failure to prepare the directory or to spawn
// still returns at once.
Result<os_fd::Fd, std::string> connect_or_spawn_with(const fs::path& socket, bool wait, const ConnectSeams& seams) {
  const fs::path log = server_log_path(socket);
  if (auto dir = mux_session::ensure_private_dir(socket.parent_path()); !dir)
    return Err("cannot prepare the mux dir: " + dir.error().text);

  // Shared by both waits: a user already told that the server is busy is not told again that the
  // new one is slow to start.
  bool notified = false;
  auto first = attempt(socket, seams.attempt_limit);
  if (first) return connected(socket, std::move(*first));
  mux_session::IoError last = first.error();
  if (timed_out(last)) {
    if (!wait)
      return Err("server at " + socket.string() +
                 " is not accepting connections (connect timed out); it is wedged. Run `jiv mux kill-server` for this "
                 "session: it escalates to SIGTERM/SIGKILL and unlinks the socket (the server's log is at " +
                 log.string() + "), then retry.");
    seams.notice("jiv: server is busy, still waiting (Ctrl-C to stop; check " + log.string() + ")\n");
    notified = true;
    std::chrono::milliseconds gap = kFirstBusyPause;
    for (;;) {
      const auto began = now_of(seams);
      auto again = attempt(socket, seams.attempt_limit);
      if (again) return connected(socket, std::move(*again));
      last = again.error();
      // The busy server stopped timing out and failed in another way, so control leaves the loop
      // and goes on to spawn a new one.
      if (!timed_out(last)) break;
      // An attempt that waited out its whole limit needs no pause after it.
      if (now_of(seams) - began >= seams.attempt_limit) continue;
      pause_for(seams, gap);
      // The pauses run 10, 20, 40, 80, 160 and then 250 ms, as the doubled 320 is capped.
      gap = std::min(gap * 2, kLongestBusyPause);
    }
  }
  e2e_client_log("connect failed (" + last.text + "); spawning a server");
  std::error_code ec;
  // A socket nobody answers on is what an ended server leaves behind.
  if (fs::symlink_status(socket, ec).type() != fs::file_type::not_found && !ec)
    seams.notice("jiv: previous session ended; starting a fresh one\n");
  if (auto spawned = seams.spawn(socket); !spawned) return Err(spawned.error());

  // The deadline is counted from after the spawn, so time spent waiting on a busy server does not
  // shorten it. It is checked after a failed attempt, so at least one attempt is made.
  const auto deadline = now_of(seams) + seams.start_deadline;
  for (;;) {
    auto fd = attempt(socket, seams.attempt_limit);
    if (fd) return connected(socket, std::move(*fd));
    last = fd.error();
    if (now_of(seams) < deadline) {
      pause_for(seams, 30ms);
      continue;
    }
    if (!wait)
      return Err("server did not come up at " + socket.string() + " (" + last.text + "); check " + log.string());
    if (!notified) {
      seams.notice("jiv: server is slow to start, still waiting (Ctrl-C to stop; check " + log.string() + ")\n");
      notified = true;
    }
    // Past the deadline the polling slows from every 30 ms to every 100 ms.
    pause_for(seams, 100ms);
  }
}

// The clock and pause seams are left as they are; now_of and pause_for use the real clock and a
// real sleep when those are unset.
Result<os_fd::Fd, std::string> connect_or_spawn(const fs::path& socket, bool wait) {
  ConnectSeams seams;
  seams.spawn = server_spawn::spawn_server;
  seams.notice = to_stderr;
  return connect_or_spawn_with(socket, wait, seams);
}

}  // namespace jiv::mux_client
