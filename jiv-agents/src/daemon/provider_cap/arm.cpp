// The provider cap arm: the pass the fleet arms scheduler starts at most every
// 120 s (never two at once), and the session operations the lanes act
// through, each a run of the `jiv` program.

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/arms/arm_rows.h"
#include "daemon/context/context.h"
#include "daemon/provider_cap/lanes.h"
#include "evidence/scrape/scrape.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "spawn/gate/provider_cap_verbs.h"

namespace jiv::provider_cap::lanes {

namespace {

using std::chrono::seconds;

// Reduces a run to whether run_jiv_output gave a value within the limit; the output itself and the
// reason for a failure are dropped, so callers word their own errors.
bool ran(const std::vector<std::string>& args, seconds limit) {
  return provider_cap_verbs::run_jiv_output(args, std::nullopt, limit).has_value();
}

// A name or id that begins with "-" would be read by `jiv` as an option.
bool option_like(std::string_view word) { return word.starts_with("-"); }

}  // namespace

// Gives the first eight bytes of the session id: "0a1b2c3d-4e5f" becomes "0a1b2c3d", while the
// seven-byte "0a1b2c3" gives nothing. Callers must supply their own fallback.
std::optional<std::string> short_session_id(const CapMember& m) {
  if (!m.session_id || m.session_id->size() < 8) return std::nullopt;
  const std::string_view head = std::string_view(*m.session_id).substr(0, 8);
  // The cut ends on a character boundary when the next byte starts a character.
  if (m.session_id->size() > 8 && (static_cast<unsigned char>((*m.session_id)[8]) & 0xC0) == 0x80) return std::nullopt;
  return std::string(head);
}

// With a node the prompt opens with the target command, spelled with "$" for codex and "/" for any
// other harness; without one it only asks for the handoff doc to be read and continued.
std::string successor_prompt(const CapMember& m, const fs::path& handoff) {
  if (m.node) {
    const char* command = m.harness == "codex" ? "$jiv:target" : "/jiv:target";
    return std::string(command) + " " + *m.node + ". The handoff doc at " + handoff.string() +
           " names the resume point; read it first.";
  }
  return "Read the handoff doc at " + handoff.string() + " and continue its work.";
}

// spawn_limit bounds the successor spawn only; the other operations carry fixed limits of their
// own.
LeaveDeps real_deps(seconds spawn_limit) {
  LeaveDeps d;
  d.refresh_usage = [] { return ran({"config", "accounts", "usage", "--refresh"}, seconds(90)); };
  d.spawn_successor = [spawn_limit](const CapMember& m, const std::vector<std::string>& flags,
                                    const fs::path& handoff) -> Result<std::string, std::string> {
    if (!m.cwd) return Err(std::string("no cwd on the registry row"));
    // Members without a usable short id all get the name pc-cap-cap.
    const std::string name = "pc-cap-" + short_session_id(m).value_or("cap");
    bounded_cmd::Command cmd(scrape::jiv_bin(), {"agents", "spawn", "--name", name});
    for (const auto& f : flags) cmd.args.push_back(f);
    // The prompt goes last, after the flags, as a single argument, so its spaces do not split it.
    cmd.args.push_back(successor_prompt(m, handoff));
    cmd.cwd = fs::path(*m.cwd);
    auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), static_cast<std::uint64_t>(spawn_limit.count()));
    if (!out) return Err("spawn exec failed: " + out.error().message());
    // A spawn that never returns would hold the arm's pass, and every later pass, for ever.
    if (out->timed_out) return Err("spawn timed out after " + std::to_string(spawn_limit.count()) + "s");
    if (!out->success())
      return Err("spawn refused: " + std::string(text::first_code_points(text::utf8_lossy(out->err), 200)));
    // The name is the caller's handle on the successor, in the form that truth takes.
    return name;
  };
  d.truth = [](const std::string& name) {
    if (option_like(name)) return false;
    return ran({"agents", "truth", name}, seconds(60));
  };
  d.stop = [](const CapMember& m) -> Result<void, std::string> {
    // A stop names the full session id, while a resume below uses the eight-byte form; both fall
    // back to the member's name.
    const std::string target = m.session_id.value_or(m.name);
    // The option check comes first, so a target such as "--all" fails without starting a process.
    if (option_like(target) || !ran({"agents", "stop", target}, seconds(60))) return Err("stop " + m.name + " failed");
    return {};
  };
  d.resume = [](const CapMember& m) -> Result<void, std::string> {
    const std::string target = short_session_id(m).value_or(m.name);
    if (option_like(target) || !ran({"agents", "resume", target}, seconds(180)))
      return Err("resume " + m.name + " failed");
    return {};
  };
  d.team_mail = [](const std::string& text) -> Result<void, std::string> {
    if (!ran({"agents", "mail", "team", "--scope", "all", text}, seconds(60))) return Err(std::string("team mail refused"));
    return {};
  };
  return d;
}

// Works through the lanes in three passes: mark the open ones as reopened where pending, run the
// leave step for the open ones, then the return step for the returning ones. Lanes in other states
// add nothing to the summary, which reads like "anthropic:first: ask | anthropic:back:
// canary-resumed".
std::string run_armed(const fs::path& agents_home, const CapScan& scan, const CapSnapshot& snap,
                      const agents_config::ProviderCapConfig& config, std::int64_t now, const LeaveDeps& deps) {
  std::vector<std::string> items;
  for (const auto& lane : snap.lanes)
    if (lane.state == "open") (void)mark_reopened_if_pending(agents_home, lane.lane, now);
  // The decision is read lane by lane inside this loop, after the marking pass has covered every
  // open lane.
  for (const auto& lane : snap.lanes)
    if (lane.state == "open")
      items.push_back(lane.lane + ": " +
                      run_leave_lane(agents_home, scan, lane, read_decision(agents_home, lane.lane), config, now, deps));
  for (const auto& lane : snap.lanes)
    if (lane.state == "returning")
      items.push_back(lane.lane + ": " + run_return_lane(agents_home, lane, config, now, deps));
  if (items.empty()) return "ok: no open lanes";
  return text::join(items, " | ");
}

// Measures the lanes, stores the snapshot, acts if the feature is on, and ends in one journal tick
// on each path. A tick without a skip reason means the lanes were run.
void run_pass(const fs::path& agents_home, const fs::path& config_root, std::int64_t now, const LeaveDeps& deps,
              const ScanFactory& make_scan) {
  const auto config = agents_config::provider_cap_config(config_root);
  std::optional<std::string> skip;
  std::string detail;
  auto snap = snapshot_with(make_scan(agents_home, config_root), now, config);
  // A failed measurement skips persist_snapshot, so the last stored snapshot stays in place.
  if (!snap) {
    detail = "snapshot failed: " + snap.error();
    skip = "snapshot_failed";
  } else {
    // Storing comes before the enabled check, so the snapshot stays current while the feature is
    // off.
    persist_snapshot(agents_home, *snap);
    const std::string note = snap->resolver_unavailable ? "resolver_unavailable=" + *snap->resolver_unavailable + "; " : "";
    if (config.enabled) {
      // The first scan was handed to the snapshot, so the lanes get a newly made one.
      detail = note + run_armed(agents_home, make_scan(agents_home, config_root), *snap, config, now, deps);
    } else {
      const auto open = std::count_if(snap->lanes.begin(), snap->lanes.end(),
                                      [](const CapLane& l) { return l.state == "open"; });
      detail = note + "open_lanes=" + std::to_string(open);
      skip = "provider_cap_off";
    }
  }
  daemon_arms::journal_tick(paths::AgentsHome::at(agents_home), "provider_cap", 0, skip, detail,
                            static_cast<std::uint64_t>(kPeriod.count()));
}

// Reads the clock once, so measuring, lane decisions and the stored snapshot share one time in
// epoch seconds.
void run_arm(const daemon::Ctx& ctx) {
  const auto now = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  run_pass(ctx.home.path(), ctx.options.workdir, now, real_deps(),
           [](const fs::path& home, const fs::path& root) { return default_scan(home, root); });
}

}  // namespace jiv::provider_cap::lanes
