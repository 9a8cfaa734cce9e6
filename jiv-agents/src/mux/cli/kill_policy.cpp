// `jiv mux kill-server`, one server or the selector's many.

#include "mux/cli/kill_policy.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/shell_quote/shell_quote.h"
#include "base/text/text.h"
#include "mux/cli/server_axis.h"
#include "mux/pty/keeper.h"
#include "mux/session/claim.h"
#include "mux/session/session.h"
#include "os/process_proof/process_proof.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mux_cli::kill_policy {

namespace fs = std::filesystem;
using json_text::Json;
using namespace std::chrono_literals;

namespace {

std::string quoted(const std::string& name) { return text::debug_quoted(name); }

std::string opt_num(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "?"; }

std::string opt_name(const std::optional<std::string>& v) { return v ? *v : "unnamed"; }

KillOutcome unrecoverable(const std::string& text) { return {"jiv: " + text, KillPath::unrecoverable}; }

// The pid file's record; none for what cannot name a holder we may signal.
std::optional<mux_session::PidRecord> usable_pid(const fs::path& pid_file) {
  auto text = safe_read::read_regular(pid_file, 4096);
  if (!text) return std::nullopt;
  auto rec = mux_session::parse_pid_sidecar(*text);
  // kill(2) takes 0 and negative pids as process groups, or with -1 as everything it may signal,
  // and 1 is init, so those are turned away. This process's own pid is too, or the command would
  // end itself.
  if (!rec || rec->pid <= 1 || rec->pid == ::getpid()) return std::nullopt;
  return rec;
}

// A kill(2) error as words.
std::string errno_text(int err) { return std::strerror(err); }

// Callers pass in `done`, the success they want to report, and get it back only if the session
// files could be removed. Otherwise the outcome is unrecoverable even though the holder is dead.
KillOutcome cleanup_after_death(const fs::path& socket, const std::string& verb, KillOutcome done) {
  if (auto r = mux_session::remove_session_files(socket); !r)
    return unrecoverable("the holder " + verb + " but its session files remain at " + socket.string() + ": " +
                         r.error().text);
  return done;
}

// Sends `sig` to the holder, through a handle pinned on its recorded start when
// there is one, so a pid handed to a new process meanwhile is never hit.
int send_signal(const mux_session::PidRecord& rec, int sig) {
  const auto pid = static_cast<uint32_t>(rec.pid);
  if (!rec.start) return ::kill(rec.pid, sig) == 0 ? 0 : errno;
  switch (process_proof::signal_proven(pid, *rec.start, sig)) {
    case process_proof::SignalOutcome::sent:
      return 0;
    case process_proof::SignalOutcome::not_ours:
      // A pid confirmed dead becomes ESRCH, which escalate accepts before it waits for the holder
      // to be gone; otherwise EPERM makes it give up with a refusal.
      return process_proof::pid_confirmed_dead(pid) ? ESRCH : EPERM;
    case process_proof::SignalOutcome::own_lineage:
      return EPERM;
    case process_proof::SignalOutcome::failed:
      // A failure must not come back as 0, since the caller would take that for a signal sent;
      // EPERM stands in when errno holds nothing.
      return errno != 0 ? errno : EPERM;
  }
  return EPERM;
}

std::string mismatch_reason(const fs::path& pid_file, int32_t pid) {
  return "the pid sidecar at " + pid_file.string() + " names process " + std::to_string(pid) +
         ", but its recorded start time no longer matches a live process there; the pid was likely reused, so it "
         "will not be signalled.";
}

}  // namespace

std::string snapshot_json(const PaneSnapshot& p) {
  Json o = Json::object();
  o["pane_id"] = p.pane_id;
  o["child_pid"] = p.child_pid ? Json(*p.child_pid) : Json();
  o["keeper_pid"] = p.keeper_pid ? Json(*p.keeper_pid) : Json();
  o["name"] = p.name ? Json(*p.name) : Json();
  o["session_id"] = p.session ? Json(*p.session) : Json();
  return json_text::compact_dumps(o, false);
}

const char* path_word(KillPath path) {
  switch (path) {
    case KillPath::graceful:
      return "graceful";
    case KillPath::stale_socket:
      return "stale-socket";
    case KillPath::sigterm:
      return "sigterm";
    case KillPath::sigkill:
      return "sigkill";
    case KillPath::unrecoverable:
      return "unrecoverable";
  }
  return "unrecoverable";
}

std::string shell_quote(const std::string& text) { return shell_quote::posix_quote(text::utf8_lossy(text)); }

// Joins the server's own pane list with the answers of the keepers, asked one by one. A server
// that gives no list is an error, but a silent keeper is skipped and leaves no entry in `keepers`.
// The server must still be running, so callers measure before they kill.
Result<std::vector<PaneSnapshot>, std::string> measure_panes(const std::string& name) {
  auto socket = mux_session::socket_path(name);
  if (!socket) return Err(socket.error());
  auto verb = verb_from_json(R"("PaneLs")");
  if (!verb) return Err(verb.error());
  auto reply = control_roundtrip_with_timeouts(*socket, name, *verb, standard_timeouts());
  if (!reply || reply->variant != proto::ServerVariant::PaneList)
    return Err(std::string("the server answered no pane ls"));
  std::vector<proto::PaneInfo> panes;
  if (const auto* v = reply->get("panes"))
    if (const auto* list = std::get_if<proto::List>(&v->data))
      for (const auto& item : list->items)
        if (const auto* p = item.record<proto::PaneInfo>()) panes.push_back(*p);
  std::map<uint64_t, uint32_t> keepers;
  for (const auto& [pane, path] : mux_pty::keeper_sockets(name)) {
    auto answer = mux_pty::keeper_identify(path);
    if (!answer) continue;
    // The range is tested before the cast to 32 bits; without it 4294967296 would wrap to 0 and
    // 4294967297 to 1, passing for real pids.
    if (auto pid = json_text::i64_member(*answer, "keeper_pid"); pid && *pid >= 0 && *pid <= UINT32_MAX)
      keepers[pane] = static_cast<uint32_t>(*pid);
  }
  return proto::pane_snapshots(panes, keepers);
}

std::string unkept_refusal(const std::string& name, const std::vector<PaneSnapshot>& unkept) {
  std::string out = "session " + quoted(name) + " hosts " + std::to_string(unkept.size()) +
                    " unkept pane(s); killing the server ends them:";
  for (const auto& p : unkept)
    out += "\n  pane " + std::to_string(p.pane_id) + " child " + opt_num(p.child_pid) + " (" + opt_name(p.name) + ")";
  out += "\nend them deliberately with: jiv mux kill-server " + name + " --end-unkept";
  return out;
}

// Gives the user commands to finish by hand when escalation cannot go on. Each path is quoted
// before they are joined with spaces, so a path that contains a space stays one argument to rm.
KillOutcome refusal(const std::string& context, const std::string& reason, const fs::path& socket) {
  std::string files;
  for (const auto& f : mux_session::session_files(socket))
    files += (files.empty() ? "" : " ") + shell_quote(f.string());
  return {"jiv: " + context + "\njiv: " + reason + "\n     next: kill -9 $(lsof -t -U " + shell_quote(socket.string()) +
              ") 2>/dev/null; rm -f " + files + "\n     then: jiv doctor update && jiv agents restart && jiv",
          KillPath::unrecoverable};
}

// True only when both start times are known and differ. An unknown start on either side is no
// mismatch, so such a pid passes here and is left to the signal 0 probe in escalate.
bool identity_mismatch(uint32_t pid, std::optional<uint64_t> recorded_start) {
  if (!recorded_start) return false;
  auto live = process_proof::process_start_time(pid);
  return live && !process_proof::same_start_time(*recorded_start, *live);
}

// Polls every 50 ms until the pid is gone, is a zombie, or the socket path no longer exists. The
// zombie test is needed because signal 0 still succeeds on a process that exited but was not
// reaped. The deadline is looked at after the probe, so even a zero limit gets one check.
bool holder_gone(uint32_t pid, const fs::path& socket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if ((::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) || process_proof::process_state(pid) == 'Z' ||
        !fs::exists(fs::symlink_status(socket, ec)))
      return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// Goes only as far as needed: SIGTERM with 3 s to take effect, then SIGKILL with 1 s. Before each
// of the two, the live start time is compared with the recorded one, and a mismatch ends in a
// refusal instead of a signal.
KillOutcome escalate(const std::string& name, const fs::path& socket, const std::string& context) {
  const fs::path pid_file = mux_session::side_file(socket, "pid");
  auto rec = usable_pid(pid_file);
  if (!rec)
    return refusal(context,
                   "no usable pid sidecar at " + pid_file.string() +
                       " (missing, unparseable, init, or this process), so the holder cannot be signalled by name.",
                   socket);
  const auto pid = static_cast<uint32_t>(rec->pid);
  if (identity_mismatch(pid, rec->start)) return refusal(context, mismatch_reason(pid_file, rec->pid), socket);
  const std::string dead = "removed stale socket for session " + quoted(name) + " (server was dead)";
  // Signal 0 delivers nothing and only tests whether the process exists and may be signalled. With
  // ESRCH just the files are left to remove; other errors stop here. errno is copied first because
  // building the messages may change it.
  if (::kill(rec->pid, 0) != 0) {
    const int err = errno;
    if (err == ESRCH) return cleanup_after_death(socket, "is dead", {dead, KillPath::stale_socket});
    return refusal(context,
                   "process " + std::to_string(pid) + " holds the socket but cannot be signalled: " + errno_text(err),
                   socket);
  }
  // ESRCH is let through: the holder died between the probe and the signal, and holder_gone should
  // see that on its first pass.
  if (int err = send_signal(*rec, SIGTERM); err != 0 && err != ESRCH)
    return refusal(context, "process " + std::to_string(pid) + " could not be signalled (SIGTERM): " + errno_text(err),
                   socket);
  if (holder_gone(pid, socket, 3s))
    return cleanup_after_death(
        socket, "died",
        {"killed session " + quoted(name) + " (SIGTERM after the control channel timed out)", KillPath::sigterm});
  // Up to 3 s have passed, long enough for the holder to exit and its pid to go to a new process.
  // Checking a recorded start again keeps SIGKILL from landing on that newcomer.
  if (identity_mismatch(pid, rec->start)) return refusal(context, mismatch_reason(pid_file, rec->pid), socket);
  if (int err = send_signal(*rec, SIGKILL); err != 0 && err != ESRCH)
    return refusal(context, "process " + std::to_string(pid) + " could not be signalled (SIGKILL): " + errno_text(err),
                   socket);
  if (holder_gone(pid, socket, 1s))
    return cleanup_after_death(socket, "died",
                               {"killed session " + quoted(name) +
                                    " (SIGKILL after SIGTERM was ignored); pane children were not reaped and may still "
                                    "be running",
                                KillPath::sigkill});
  return refusal(context, "process " + std::to_string(pid) + " is still alive after SIGKILL", socket);
}

// Asks the server over its socket to shut down, then judges success by the socket file
// disappearing, not by a reply. If nobody listens, the files are removed; a connect timeout goes
// to escalate; other connect errors are reported without signalling anyone.
KillOutcome kill_server_inner(const std::string& name, const fs::path& socket) {
  const std::string dead = "removed stale socket for session " + quoted(name) + " (server was dead)";
  auto fd = mux_session::connect_unix_timeout(socket, 2s);
  if (!fd) {
    const int err = fd.error().code.value();
    if (err == ENOENT || err == ECONNREFUSED) {
      if (auto r = mux_session::remove_session_files(socket); !r)
        return unrecoverable("cannot remove stale socket " + socket.string() + ": " + r.error().text);
      return {dead, KillPath::stale_socket};
    }
    if (err == ETIMEDOUT)
      return escalate(name, socket,
                      "session " + quoted(name) + " is wedged (connect timed out); the server holds " +
                          socket.string() + " but is not accepting");
    return unrecoverable("cannot connect to " + socket.string() + ": " + fd.error().text);
  }
  // Writing to a peer that has closed raises SIGPIPE, whose default action would end this command
  // before it could report the failure.
  ignore_sigpipe();
  struct timeval tv {
    2, 0
  };
  if (::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    const int err = errno;
    ::close(*fd);
    return unrecoverable("socket setup failed: " + errno_text(err));
  }
  if (!proto::write_msg_sync(*fd, proto::ClientMsg{proto::ClientVariant::KillServer, {}})) {
    ::close(*fd);
    return unrecoverable("could not reach the server for session " + quoted(name));
  }
  // The server closes the connection as it exits; what it sends before is not read.
  const auto drain_until = std::chrono::steady_clock::now() + 2s;
  char buf[4096];
  // End of stream, an error or a receive timeout each stop the loop. The deadline is looked at
  // only between reads, so a read begun at 1.9 s can run to about 3.9 s.
  while (std::chrono::steady_clock::now() < drain_until && ::read(*fd, buf, sizeof buf) > 0) {}
  ::close(*fd);
  // Runs i from 0 to 66, since 66 * 30 = 1980 is below 2000 and 67 * 30 = 2010 is not: 67 checks
  // over about 2 s. The check after the loop covers the last 30 ms sleep.
  for (int i = 0; i * 30 < 2000; ++i) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(socket, ec)))
      return {"killed session " + quoted(name) + " (graceful)", KillPath::graceful};
    std::this_thread::sleep_for(30ms);
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(socket, ec)))
    return {"killed session " + quoted(name) + " (graceful)", KillPath::graceful};
  return escalate(name, socket, "session " + quoted(name) + " did not shut down in time");
}

namespace {

void split_kept(const std::vector<PaneSnapshot>& panes, std::vector<PaneSnapshot>& kept,
                std::vector<PaneSnapshot>& unkept) {
  for (const auto& p : panes) (p.keeper_pid ? kept : unkept).push_back(p);
}

Json snapshots_json(const std::vector<PaneSnapshot>& panes) {
  Json a = Json::array();
  for (const auto& p : panes) a.push_back(Json::parse(snapshot_json(p)));
  return a;
}

}  // namespace

// Returns 2 when the name yields no socket path, 1 when there is no server or the kill is refused
// or fails, and 0 once it is done. The preserved and ended lists show the panes as measured before
// the kill, not after it.
int kill_server(const std::string& name, bool json, bool end_unkept) {
  auto socket = mux_session::socket_path(name);
  if (!socket) {
    std::fprintf(stderr, "jiv: %s\n", socket.error().c_str());
    return 2;
  }
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*socket, ec))) {
    std::fprintf(stderr, "jiv: no server for session %s\n", quoted(name).c_str());
    return 1;
  }
  // A failed measurement does not stop the kill, as a wedged server cannot answer the pane request
  // yet is the one that needs escalation. Both lists then stay empty and the note says the panes
  // were unmeasured.
  auto measured = measure_panes(name);
  std::vector<PaneSnapshot> kept, unkept;
  if (measured) split_kept(*measured, kept, unkept);
  if (measured && !unkept.empty() && !end_unkept) {
    std::fprintf(stderr, "jiv: %s\n", unkept_refusal(name, unkept).c_str());
    return 1;
  }
  KillOutcome out = kill_server_inner(name, *socket);
  if (out.path == KillPath::unrecoverable) {
    std::fprintf(stderr, "%s\n", out.message.c_str());
    return 1;
  }
  const std::string note = out.message + (measured ? "" : " (the pane set was unmeasured)");
  if (json) {
    Json o = Json::object();
    o["session"] = name;
    o["killed"] = true;
    o["note"] = note;
    o["path"] = path_word(out.path);
    o["preserved"] = snapshots_json(kept);
    o["ended"] = snapshots_json(unkept);
    std::printf("%s\n", json_text::compact_dumps(o, false).c_str());
    return 0;
  }
  std::printf("%s\n", note.c_str());
  for (const auto& p : kept)
    std::printf("preserved: pane %llu child %s keeper %s (%s)\n", static_cast<unsigned long long>(p.pane_id),
                opt_num(p.child_pid).c_str(), opt_num(p.keeper_pid).c_str(), opt_name(p.name).c_str());
  for (const auto& p : unkept)
    std::printf("ended: pane %llu child %s (%s)\n", static_cast<unsigned long long>(p.pane_id),
                opt_num(p.child_pid).c_str(), opt_name(p.name).c_str());
  return 0;
}

// Reads the row through its JSON form. A row without a string `session` and `state` is dropped,
// while a missing `panes` or `log` merely leaves that field at its default.
std::optional<LsRow> selection_row(const SessionRow& row) {
  const bool rule = incompatible(row);
  const Json j = Json::parse(session_row_json(row), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto session = j.find("session");
  auto state = j.find("state");
  if (session == j.end() || !session->is_string() || state == j.end() || !state->is_string()) return std::nullopt;
  LsRow r;
  r.session = session->get<std::string>();
  r.state = state->get<std::string>();
  const auto stale = j.find("stale");
  r.stale = rule || (stale != j.end() && stale->is_boolean() && stale->get<bool>());
  if (const auto panes = j.find("panes"); panes != j.end() && panes->is_number_unsigned())
    r.panes = panes->get<uint64_t>();
  if (const auto log = j.find("log"); log != j.end() && log->is_string()) r.log = log->get<std::string>();
  return r;
}

// Puts each row in exactly one group. A live, stale row with 0 panes goes to stale_idle and one
// with 2 panes to spared; a live row that is not stale is healthy whatever its pane count.
Partition partition(const std::vector<LsRow>& rows) {
  Partition p;
  for (const auto& r : rows) {
    if (r.state == "live") {
      if (!r.stale)
        p.healthy.push_back(r);
      else
        (r.panes == 0 ? p.stale_idle : p.spared).push_back(r);
    } else if (r.state == "wedged") {
      p.wedged.push_back(r);
    } else {
      p.other.push_back(r);
    }
  }
  // Sorting fixes the order of kills and reports whatever order the rows came in. Names compare
  // byte by byte, so `s10` comes before `s2`.
  for (auto* v : {&p.stale_idle, &p.spared, &p.healthy, &p.wedged, &p.other})
    std::stable_sort(v->begin(), v->end(), [](const LsRow& a, const LsRow& b) { return a.session < b.session; });
  return p;
}

// With a in stale_idle, b in spared and c in healthy, the result is a alone, or a, b, c when `all`
// is set. Wedged and other rows are left out even then; kill_selector only reports them.
std::vector<std::string> kill_list(const Partition& p, bool all) {
  std::vector<std::string> out;
  for (const auto& r : p.stale_idle) out.push_back(r.session);
  if (all) {
    for (const auto& r : p.spared) out.push_back(r.session);
    for (const auto& r : p.healthy) out.push_back(r.session);
  }
  return out;
}

namespace {

Json names_of(const std::vector<LsRow>& rows) {
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(r.session);
  return a;
}

}  // namespace

// Takes the listed sessions one at a time; a refusal or failure sets `failed` and the loop goes
// on, so one bad session does not hold up the rest.
int kill_selector(bool all, bool json) {
  auto rows = session_rows();
  if (!rows) {
    std::fprintf(stderr, "jiv: %s\n", rows.error().c_str());
    return 1;
  }
  std::vector<LsRow> ls;
  for (const auto& r : *rows)
    if (auto row = selection_row(r)) ls.push_back(std::move(*row));
  const Partition p = partition(ls);
  Json restarted = Json::array(), refused = Json::array(), sessions = Json::array();
  bool failed = false;
  for (const auto& name : kill_list(p, all)) {
    auto socket = mux_session::socket_path(name);
    if (!socket) {
      failed = true;
      continue;
    }
    auto measured = measure_panes(name);
    std::vector<PaneSnapshot> kept, unkept;
    if (measured) split_kept(*measured, kept, unkept);
    // There is no override here as there is in kill_server: even with `all`, a session with a pane
    // that has no keeper is refused and reported with `killed` false.
    if (measured && !unkept.empty()) {
      const std::string text = unkept_refusal(name, unkept);
      std::fprintf(stderr, "jiv: %s\n", text.c_str());
      refused.push_back(name);
      Json entry = Json::object();
      entry["session"] = name;
      entry["killed"] = false;
      entry["refusal"] = text;
      sessions.push_back(std::move(entry));
      failed = true;
      continue;
    }
    KillOutcome out = kill_server_inner(name, *socket);
    if (out.path == KillPath::unrecoverable) {
      // A stop that failed is neither restarted nor listed: the stderr message is its report.
      std::fprintf(stderr, "%s\n", out.message.c_str());
      failed = true;
      continue;
    }
    restarted.push_back(name);
    Json entry = Json::object();
    entry["session"] = name;
    entry["killed"] = true;
    entry["preserved"] = snapshots_json(kept);
    // Empty for each entry that gets here, because a session measured with unkept panes was
    // refused above and an unmeasured one has both lists empty.
    entry["ended"] = snapshots_json(unkept);
    sessions.push_back(std::move(entry));
  }
  if (!all)
    for (const auto& r : p.spared)
      std::fprintf(stderr,
                   "jiv: mux session '%s' has %llu live pane(s); its stale-wire server is spared. Use `jiv agents "
                   "restart --mux` (or kill-server --all) to force-kill it.\n",
                   r.session.c_str(), static_cast<unsigned long long>(r.panes));
  if (json) {
    Json o = Json::object();
    o["restarted"] = restarted;
    o["spared"] = names_of(p.spared);
    o["wedged"] = names_of(p.wedged);
    o["other"] = names_of(p.other);
    o["refused"] = refused;
    o["sessions"] = sessions;
    std::printf("%s\n", json_text::compact_dumps(o, false).c_str());
  } else {
    for (const auto& r : p.wedged)
      std::fprintf(stderr,
                   "jiv: mux session '%s' is WEDGED (holds its socket but is not accepting connections). `jiv mux "
                   "kill-server %s` recovers it (escalates to SIGTERM/SIGKILL; its log: %s).\n",
                   r.session.c_str(), r.session.c_str(), r.log ? r.log->c_str() : "(server log path unknown)");
    if (!p.other.empty()) {
      std::string list;
      for (const auto& r : p.other) list += (list.empty() ? "" : ", ") + json_text::quote(r.session, false);
      std::fprintf(stderr, "jiv: %zu non-live mux row(s) (not restarted): [%s]\n", p.other.size(), list.c_str());
    }
    std::printf("done\n");
  }
  // Wedged, spared and other rows do not by themselves make the exit status 1; a session on the
  // kill list that was not stopped does.
  return failed ? 1 : 0;
}

}  // namespace jiv::mux_cli::kill_policy
