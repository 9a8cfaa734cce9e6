/*
 * Stops a process in growing steps and reports success only once its pid is seen gone or the
 * resolution says it was already stopped. The target is resolved first, then the pane whose child
 * is that pid is killed, then SIGTERM and SIGKILL follow, with a wait after each step that was
 * carried out. Notes pile up along the way and open the final detail. Processes and panes are
 * reached through the seams, and signals carry a start time so that a re-used pid can be told
 * apart.
 */
#include "resume/pane_stop/pane_stop.h"

#include <signal.h>

#include <fmt/format.h>

#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"

namespace jiv::pane_stop {

namespace {

using namespace std::chrono_literals;

std::string joined_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) out += (out.empty() ? "" : "; ") + n;
  return out;
}

// Up to `checks` checks 100 ms apart, then one more.
bool pid_gone_after(const PaneStopSeams& seams, uint32_t pid, int checks) {
  for (int i = 0; i < checks; ++i) {
    if (seams.pid_is_gone(pid)) return true;
    seams.sleep(100ms);
  }
  // The last sleep needs its own check: 50 checks sleep 5 seconds in all, and an exit during the
  // final 100 ms still counts.
  return seams.pid_is_gone(pid);
}

}  // namespace

PaneStop confirmed(const std::vector<std::string>& notes, uint32_t pid) {
  return {fmt::format("{}; pid {} gone", joined_notes(notes), pid), true};
}

PaneStop stop_pane_process_confirmed(const state::RegistryEntry& row) {
  return stop_pane_process_confirmed_with(row, production_seams());
}

PaneStop stop_pane_process_confirmed_with(const state::RegistryEntry& row, const PaneStopSeams& seams) {
  auto target = resolve_stop_target(row, seams);
  if (const auto* done = std::get_if<StopTarget::AlreadyStopped>(&target.v)) return {done->detail, true};
  if (const auto* refused = std::get_if<StopTarget::Refused>(&target.v)) return {refused->detail, false};
  const auto& t = std::get<StopTarget::Signal>(target.v);
  const uint32_t pid = t.pid;
  std::vector<std::string> notes;
  if (t.note) notes.push_back(*t.note);
  auto refuse = [&](const std::string& why) {
    return PaneStop{fmt::format("{}; {}", joined_notes(notes), why), false};
  };

  // Left empty for a row without a mux, which makes the listing cover every session.
  std::optional<std::string> session;
  if (row.mux) session = row.mux->session;
  std::optional<PaneSighting> host;
  for (auto& s : seams.pane_list(session))
    if (s.child_pid == pid) {
      host = std::move(s);
      break;
    }
  // Stays false for an absent pane, so an open-file holder is signalled only after a kill that the
  // mux reported as done.
  bool pane_killed = false;
  if (host) {
    // The sighting's own session and pane: the row's stored ones may be stale.
    auto k = seams.pane_kill(host->session, host->pane_id);
    std::string where = fmt::format("pane {}:{} (child {})", host->session, host->pane_id, pid);
    pane_killed = k && *k;
    if (!k)
      notes.push_back(where + " kill failed: " + k.error());
    else
      notes.push_back(where + (*k ? " killed" : " already absent"));
  } else if (row.mux) {
    notes.push_back(fmt::format("no live pane hosts pid {} (stored {}:{} is stale or re-minted)", pid, row.mux->session,
                                row.mux->pane_id));
  } else {
    notes.push_back(fmt::format("no live pane hosts pid {}", pid));
  }

  if (pid_gone_after(seams, pid, 50)) return confirmed(notes, pid);
  if (t.from_open_file && !pane_killed)
    return refuse(fmt::format(
        "pid {} outlived its pane, and an open-file holder is never signalled without the pane kill as its proof",
        pid));
  if (!t.start_time && !host)
    return refuse(
        fmt::format("pid {} has no recorded start time and no live pane hosts it; refusing to signal a "
                    "pid whose incarnation cannot be proven",
                    pid));

  // The incarnation every signal is pinned on: the target's own start time, else
  // (a pane hosted the pid) the one it carries now.
  std::optional<uint64_t> incarnation = t.start_time;
  bool reused = false;
  if (pid > 1 && seams.pid_is_ours(pid, std::nullopt)) {
    auto now = seams.start_time(pid);
    // An unreadable current start time does not count as re-use; the signal is then still pinned
    // on the recorded one, if any.
    reused = now && t.start_time && !process_proof::same_start_time(*t.start_time, *now);
    if (!incarnation) incarnation = now;
    // A signal that could not be sent skips the wait and leaves SIGKILL to be tried.
    if (!reused && incarnation && seams.signal(pid, *incarnation, SIGTERM)) {
      notes.push_back(fmt::format("SIGTERM sent to {}", pid));
      if (pid_gone_after(seams, pid, 50)) return confirmed(notes, pid);
    }
  }
  // Ownership is checked again because the process may have exited, and its pid been re-used,
  // during the wait after SIGTERM.
  if (!reused && incarnation && seams.pid_is_ours(pid, t.start_time) && seams.signal(pid, *incarnation, SIGKILL)) {
    notes.push_back(fmt::format("SIGKILL sent to {}", pid));
    if (pid_gone_after(seams, pid, 20)) return confirmed(notes, pid);
  }
  return refuse(fmt::format("pid {} still alive", pid));
}

}  // namespace jiv::pane_stop
