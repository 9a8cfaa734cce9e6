#include "daemon/terminal_stop/terminal_stop_sweep.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "daemon/context/registry_access.h"
#include "daemon/stop/claude_target.h"
#include "drivers/claude/claude_home.h"
#include "registry/state/stop_record.h"
#include "resume/wake/terminal_stop.h"
#include "resume/wake/wake_name.h"

namespace jiv::daemon::terminal_stop_sweep {

namespace {

void say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string lossy_trimmed(const std::string& bytes) { return std::string(text::trim(text::utf8_lossy(bytes))); }

// One marker whose session the roster names: true when it is done with (the
// stop recorded and journaled), false when it stays for the next tick.
bool stop_one(const paths::AgentsHome& home, const Emitter& emitter, const SweepSeams& seams,
              const terminal_stop::Marker& marker, const claude_roster::RosterWorker& worker) {
  const std::string short_id = claude_roster::short_session_id(worker.session_id);
  // The processes are captured with their start times before `claude stop`:
  // once the session has gone, its recorded pid may already name another process.
  // A capture without proof still lets the stop run, so the roster can drop the
  // session and the next tick finds it gone rather than retrying for ever.
  auto targets = seams.capture(short_id, worker.session_id);
  auto stopped = seams.claude_stop(short_id);
  using Kind = lifecycle_stop::ClaudeStopOutcome::Kind;
  if (stopped.kind == Kind::timed_out) {
    say(fmt::format("daemon: claude stop {} timed out (retry next tick)", short_id));
    return false;
  }
  if (stopped.kind == Kind::start_failed) {
    say(fmt::format("daemon: could not exec `claude stop`: {}", stopped.start_error));
    return false;
  }
  if (!stopped.success()) {
    say(fmt::format("daemon: claude stop {} failed: {}", short_id, lossy_trimmed(stopped.err)));
    return false;
  }
  if (!targets) {
    say(fmt::format("daemon: terminal-stop sweep: no process proof for {} ({}); the marker stays for the next tick",
                    short_id, targets.error()));
    return false;
  }
  auto survivors = seams.end_survivors(*targets);
  if (!survivors.stubborn.empty()) {
    say(
        fmt::format("daemon: terminal-stop sweep: claude stop {} returned but pid {} survived the signal; the marker "
                    "stays for the next tick. The override for a session claude's own supervisor respawns is `jiv "
                    "agents rm`.",
                    short_id, fmt::join(survivors.stubborn, ", ")));
    return false;
  }
  emitter.emit("bg_worker_terminal_stopped",
               Json{{"short_id", short_id}, {"session_id", marker.session_id}, {"reason", marker.reason}});
  // The row is looked up again inside the transaction: nothing held it while
  // the session was stopped. A failed write still ends the marker's life.
  (void)update_registry_offloaded(home.registry_json(), [&](state::Registry& reg) {
    for (auto& row : reg.agents) {
      if (row.harness_session_id != marker.session_id) continue;
      state::record_stop(row, "terminal-sweep", marker.reason);
      wake_name::record(home.path(), *row.harness_session_id, row.name);
      return;
    }
  });
  return true;
}

}  // namespace

SweepSeams live_seams() {
  SweepSeams s;
  s.load_roster = []() -> Result<claude_roster::ClaudeRoster, std::string> {
    auto roster = claude_roster::ClaudeRoster::load(claude_ask::ClaudeHome::from_env().daemon_roster_path());
    if (!roster) return Err(roster.error().message());
    return std::move(*roster);
  };
  s.capture = [](const std::string& short_id, const std::string& session_id) {
    return claude_stop::prove_target(short_id, session_id);
  };
  s.claude_stop = [](const std::string& short_id) { return lifecycle_stop::bounded_claude_stop(short_id); };
  s.end_survivors = claude_stop::end_survivors;
  return s;
}

void terminal_stop_sweep(const paths::AgentsHome& home, const Emitter& emitter, const SweepSeams& seams) {
  const auto markers = terminal_stop::read_markers(home.path());
  if (markers.empty()) return;
  auto roster = seams.load_roster();
  if (!roster) {
    say(fmt::format("daemon: terminal-stop sweep: roster load failed: {} (retry next tick)", roster.error()));
    return;
  }
  for (const auto& marker : markers) {
    const auto* worker = roster->find(marker.session_id);
    if (!worker) {
      terminal_stop::remove_marker(home.path(), marker.session_id);
      continue;
    }
    if (stop_one(home, emitter, seams, marker, *worker)) terminal_stop::remove_marker(home.path(), marker.session_id);
  }
}

void run_arm(const Ctx& ctx) {
  terminal_stop_sweep(ctx.home, Emitter{ctx.home.events_jsonl(), "daemon"}, live_seams());
}

}  // namespace jiv::daemon::terminal_stop_sweep
