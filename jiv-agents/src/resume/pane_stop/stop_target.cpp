/*
 * Decides which process a stop may signal, starting from the pid in the row and turning to the
 * holder of the harness session when that pid is missing, gone or reused. `resolve_stop_target`
 * gathers the pid evidence and hands it to `ask_holder` as text, with a flag that says whether the
 * exit is already proven. Facts about the machine come in through the seams, and
 * `precheck_pane_stop` runs the same decision over the real ones.
 */
#include "resume/pane_stop/stop_target.h"

#include <thread>

#include <fmt/format.h>

#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"

namespace jiv::pane_stop {

PaneStopSeams production_seams() {
  PaneStopSeams s;
  s.pane_list = pane_list_via_jiv;
  s.pane_kill = run_mux_pane_kill;
  s.pid_is_ours = process_proof::pid_is_ours;
  // A zombie counts as gone: its process has ended, and its pid cannot be handed
  // to another process until it is reaped.
  s.pid_is_gone = [](uint32_t pid) { return pid > 1 && process_proof::pid_confirmed_dead(pid); };
  s.start_time = process_proof::process_start_time;
  s.session_holder = session_holder_live;
  s.signal = signal_pid;
  s.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return s;
}

// Any outcome other than `sent` comes back as false, without saying which one it was.
bool signal_pid(uint32_t pid, uint64_t start, int sig) {
  return process_proof::signal_proven(pid, start, sig) == process_proof::SignalOutcome::sent;
}

StopTarget ask_holder(const state::RegistryEntry& row, const PaneStopSeams& seams, const std::string& reason,
                      bool exit_proven) {
  // Asked once, so the whole decision rests on a single answer.
  auto holder = seams.session_holder(row);
  if (const auto* gone = std::get_if<SessionHolder::Gone>(&holder.v)) {
    // An unheld session is not enough by itself: the row's own process must also be known to have
    // exited.
    if (exit_proven) return {StopTarget::AlreadyStopped{fmt::format("{}; {}", reason, gone->evidence)}};
    return {StopTarget::Refused{
        fmt::format("{} and no exit is recorded; {}; the stop cannot be proven", reason, gone->evidence)}};
  }
  if (const auto* unknown = std::get_if<SessionHolder::Unknown>(&holder.v))
    return {StopTarget::Refused{fmt::format("{}; {}; the pid evidence alone does not prove the harness session stopped",
                                            reason, unknown->reason)}};
  // Gone and Unknown have returned above, so `Live` is the alternative left and the get cannot
  // throw.
  const auto& live = std::get<SessionHolder::Live>(holder.v);
  // With several holders, say pids 7 and 8, `pid` is just the first, and signalling it would leave
  // the other running.
  if (!live.single)
    return {StopTarget::Refused{
        fmt::format("{} but {}; the session outlived the row's process", reason, live.description)}};
  if (!live.proven) {
    // An open file names every process that has it open, a shared host included:
    // only a pane of the row's own that runs the pid makes it the row's.
    std::optional<std::string> session;
    // A row without a mux leaves this empty, which asks for the panes of every session.
    if (row.mux) session = row.mux->session;
    bool hosted = false;
    for (const auto& s : seams.pane_list(session)) hosted = hosted || s.child_pid == live.pid;
    if (!hosted)
      return {StopTarget::Refused{fmt::format(
          "{}; {}, and no live pane hosts pid {}. A holder read from an open file carries no start-time proof and "
          "can be a shared host process, so it is never signalled",
          reason, live.description, live.pid)}};
  }
  // The start time is read now, because the row has none for this pid; it stays empty when it
  // cannot be read.
  return {StopTarget::Signal{live.pid, seams.start_time(live.pid), live.description, !live.proven}};
}

StopTarget resolve_stop_target(const state::RegistryEntry& row, const PaneStopSeams& seams) {
  // Without a pid the exit has to come from the row, which needs both the Exited status and its
  // time stamp.
  if (!row.pid)
    return ask_holder(row, seams, "pane row carries no verified pid",
                      row.status == state::AgentStatus::Exited && row.exited_at.has_value());
  const uint32_t pid = *row.pid;
  // Tested before the start time, since a process that has ended is itself the proof of exit.
  if (seams.pid_is_gone(pid)) return ask_holder(row, seams, fmt::format("pid {} is gone (ESRCH)", pid), true);
  auto current = seams.start_time(pid);
  // Reuse is claimed when both times are known and differ, such as 1000000 recorded against
  // 9000000000 now. If either is missing, the ownership check below decides.
  if (current && row.pid_start_time && !process_proof::same_start_time(*row.pid_start_time, *current))
    return ask_holder(
        row, seams,
        fmt::format("pid {} was recycled (start time {} != recorded {})", pid, *current, *row.pid_start_time), true);
  // Passes on the recorded start time and not the one just read, so it is empty when the row never
  // recorded one.
  if (seams.pid_is_ours(pid, row.pid_start_time)) return {StopTarget::Signal{pid, row.pid_start_time, {}, false}};
  // The holder is not asked here: the row's own pid is still alive, so an exit cannot be argued.
  return {StopTarget::Refused{fmt::format(
      "pid {} is alive and not provably ours (unsignalable, or its start time is unreadable); the stop cannot be "
      "proven",
      pid)}};
}

// The chosen pid is dropped from the answer, which describes the moment of the call; a process may
// end right after it.
PanePrecheck precheck_pane_stop(const state::RegistryEntry& row) {
  auto target = resolve_stop_target(row, production_seams());
  if (const auto* done = std::get_if<StopTarget::AlreadyStopped>(&target.v))
    return {PanePrecheck::Kind::already_stopped, done->detail};
  if (const auto* refused = std::get_if<StopTarget::Refused>(&target.v))
    return {PanePrecheck::Kind::refused, refused->detail};
  return {PanePrecheck::Kind::stoppable, {}};
}

}  // namespace jiv::pane_stop
