/*
 * Answers the command line of the web bridge: finds the session's socket, then reports on a
 * bridge, stops one, or hands over to run. Status and stop never talk to the bridge over a channel
 * of its own; they work from the JSON record beside the socket and from what the system says about
 * the recorded pid. A record can outlive its process, so both test the pid before believing the
 * rest.
 */
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/version/version.h"
#include "mux/session/session.h"
#include "mux/view/peek.h"
#include "os/process_proof/process_proof.h"
#include "web/bridge/bridge.h"
#include "web/bridge/internal/record.h"

namespace jiv::web {

namespace {

constexpr const char* kServePrefix = "jiv mux serve --web: ";


// Returns 0 for a live bridge and 1 otherwise, so a script can test the exit code. Liveness is
// decided by the pid alone: a port that does not answer adds a note but still returns 0.
int status(const fs::path& socket, const std::string& session) {
  const auto path = web_state_path(socket);
  if (!path) {
    std::fprintf(stderr, "%scannot resolve the state-file path\n", kServePrefix);
    return 1;
  }
  const auto record = read_state_record(*path);
  if (!record || !recorded_pid_is_live(*record)) {
    std::printf("no live web bridge for session %s\n", quoted_name(session).c_str());
    return 1;
  }
  const auto& r = *record;
  const auto port = record_u64(r, "port").value_or(0);
  const std::string bind = record_text(r, "bind").value_or("unknown");
  std::printf("web bridge for session %s: live (pid %llu)\n", quoted_name(session).c_str(),
              static_cast<unsigned long long>(record_u64(r, "pid").value_or(0)));
  std::printf("  bind:    %s:%llu\n", bind.c_str(), static_cast<unsigned long long>(port));
  std::printf("  binary:  %s\n", record_text(r, "bin").value_or("unknown").c_str());
  const std::string rev = record_text(r, "rev").value_or("unknown");
  const std::string_view own = version::git_rev();
  // An unknown recorded revision proves nothing about age, so it is printed without the stale
  // warning.
  if (rev == own || rev == "unknown")
    std::printf("  build:   %s\n", rev.c_str());
  else
    std::printf("  build:   %s - STALE, installed build is %.*s; restart the bridge to serve current code\n", rev.c_str(),
                static_cast<int>(own.size()), own.data());
  if (const auto at = record_u64(r, "started_at")) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The subtraction is unsigned, so a clock set back behind the record must give 0 instead of
    // wrapping. With a start of 1000, now 1090 gives 90 and now 990 gives 0.
    const std::uint64_t ago = now > 0 && static_cast<std::uint64_t>(now) > *at ? static_cast<std::uint64_t>(now) - *at : 0;
    std::printf("  started: %llu (%s ago)\n", static_cast<unsigned long long>(*at), client::humanize_ago(ago).c_str());
  }
  const auto starter = record_text(r, "session");
  std::printf("  started by session: %s\n", starter && !starter->empty() ? starter->c_str() : "(none recorded)");
  // The range test has to come before the cast: 65616 would narrow to 80 and probe the wrong port.
  if (port > 65535 || !tcp_answers(bind, static_cast<std::uint16_t>(port)))
    std::printf("  note:    port %llu is not answering (bridge may be mid-start or wedged)\n",
                static_cast<unsigned long long>(port));
  for (const auto& [name, other] : live_bridge_records(path->parent_path())) {
    // Skips the session already reported. Dropping "web-" (4) and ".json" (5) leaves the name, so
    // web-main.json, 13 characters long, yields substr(4, 4), "main".
    if (name == path->filename().string().substr(4, path->filename().string().size() - 9)) continue;
    std::printf("  also live: session %s pid %llu port %llu\n", quoted_name(name).c_str(),
                static_cast<unsigned long long>(record_u64(other, "pid").value_or(0)),
                static_cast<unsigned long long>(record_u64(other, "port").value_or(0)));
  }
  return 0;
}

// A zombie has exited and only waits to be reaped, so it counts as stopped. A changed or
// unreadable start time means the pid no longer stands for the process that was signalled; with no
// start time to compare, only the first two tests apply.
bool stopped(std::uint32_t pid, std::optional<std::uint64_t> start) {
  if (process_proof::pid_confirmed_dead(pid) || pid_is_zombie(pid)) return true;
  if (!start) return false;
  const auto now = process_proof::process_start_time(pid);
  return !now || !process_proof::same_start_time(*start, *now);
}

// Finding nothing to stop is success, so repeating the command is harmless. Once SIGINT works,
// this function leaves the state file alone, because the WebStateFile destructor removes it within
// the bridge process.
int stop(const fs::path& socket, const std::string& session) {
  const auto path = web_state_path(socket);
  if (!path) {
    std::fprintf(stderr, "%scannot place the bridge state beside %s\n", kServePrefix, quoted_name(socket.string()).c_str());
    return 1;
  }
  const auto q = quoted_name(session);
  auto text = safe_read_text(*path);
  if (!text) {
    std::printf("no web bridge recorded for session %s\n", q.c_str());
    return 0;
  }
  std::string error;
  const auto record = json_text::parse(*text, &error);
  if (!record) {
    std::fprintf(stderr, "%sbridge state is not JSON: %s\n", kServePrefix, error.c_str());
    return 1;
  }
  std::error_code ec;
  const auto pid64 = record_u64(*record, "pid");
  // kill treats 0 and negative pids as process groups or broadcasts, so only 1 to 0x7fffffff may
  // pass. 0xffffffff, for example, would become -1 and reach every process the caller may signal.
  if (!pid64 || *pid64 == 0 || *pid64 > 0x7fffffffULL) {
    fs::remove(*path, ec);
    std::printf("no web bridge recorded for session %s (state file named no pid; removed)\n", q.c_str());
    return 0;
  }
  const auto pid = static_cast<std::uint32_t>(*pid64);
  const auto started = record_u64(*record, "started");
  bool stale = process_proof::pid_confirmed_dead(pid) || pid_is_zombie(pid);
  // Pids are reused, so when the record holds a start time, a running process must match it before
  // it is signalled.
  if (!stale && started) {
    const auto now = process_proof::process_start_time(pid);
    stale = !now || !process_proof::same_start_time(*started, *now);
  }
  if (stale) {
    fs::remove(*path, ec);
    std::printf("no live web bridge for session %s (stale state file removed)\n", q.c_str());
    return 0;
  }
  if (::kill(static_cast<pid_t>(pid), SIGINT) != 0) {
    std::fprintf(stderr, "%scannot signal pid %u: %s\n", kServePrefix, pid, std::strerror(errno));
    return 1;
  }
  // Read from the process, not the record, so the loop can notice a reused pid even when the
  // record has no start time.
  const auto start_now = process_proof::process_start_time(pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Polls every 50 ms for up to 3 seconds. The stopped test precedes the deadline test, so there
  // is one last look after the final sleep.
  while (true) {
    if (stopped(pid, start_now)) {
      std::printf("web bridge for session %s stopped (pid %u)\n", q.c_str(), pid);
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::printf(
      "web bridge for session %s ignored SIGINT; killed (pid %u); the state file it could not remove reads as no "
      "bridge\n",
      q.c_str(), pid);
  return 0;
}

}  // namespace

// Returns 2 when the socket path cannot be worked out. Status wins if both flags are set, and the
// route installer is used only when a bridge is actually run.
int serve(const WebArgs& args, const RouteInstaller& install) {
  auto socket = mux_session::socket_path(args.session);
  if (!socket) {
    std::fprintf(stderr, "%s%s\n", kServePrefix, socket.error().c_str());
    return 2;
  }
  if (args.status) return status(*socket, args.session);
  if (args.stop) return stop(*socket, args.session);
  return run(args, *socket, install);
}

}  // namespace jiv::web
