/*
 * Works out an agent's state from its registry row and waits until it is the wanted one. The loop
 * reads the registry afresh on each poll, resolves the name, and lets effective_state pick the
 * state and the authority behind it. A Claude agent's "done" that rests on a hook is checked
 * against the transcript through the probe before it counts. The exit code carries the outcome: 0
 * reached, 1 registry not read, 2 usage, 13 no such agent, 124 timed out.
 */
#include "evidence/wait/wait.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/truth_probe/truth_probe.h"
#include "home/paths/paths.h"
#include "registry/select/agent_ref.h"
#include "registry/state/decode.h"
#include "registry/state/registry_read.h"
#include "registry/state/validate.h"

namespace jiv::wait {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPoll = 250ms;
// The probe's limit when the wait has no deadline.
constexpr auto kUnboundedProbe = 5s;

// No leg state maps to Idle; an idle answer comes from a screen verdict or from having no live
// report.
WaitState from_inside_leg(state::InsideLegState s) {
  switch (s) {
    case state::InsideLegState::Working:
      return WaitState::Working;
    case state::InsideLegState::Blocked:
      return WaitState::Blocked;
    case state::InsideLegState::Done:
      return WaitState::Done;
  }
  return WaitState::Working;
}

// The timeout and json defaults hold when their flags are left out. The default for wanted is
// never waited on, since parse refuses a call without --state.
struct Options {
  std::string agent;
  WaitState wanted = WaitState::Done;
  uint64_t timeout_ms = 30000;
  bool json = false;
};

// The options, or the exit code of a usage error already written.
Result<Options, int> parse(std::span<const std::string> args) {
  auto usage = [](const std::string& text) -> Result<Options, int> {
    std::fprintf(stderr, "jiv-agents: %s\n", text.c_str());
    return Err(2);
  };
  // Held as optionals until the loop ends, so an argument that was not given can be told from a
  // default.
  std::optional<std::string> agent, wanted;
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--agent") {
      if (!has_value) return usage("--agent needs a value");
      // The next word is taken as it stands, even one that looks like a flag: `--agent --json`
      // names an agent "--json".
      agent = args[++i];
    } else if (a == "--state") {
      if (!has_value) return usage("--state needs a value");
      wanted = args[++i];
    } else if (a == "--timeout-ms") {
      // A missing value and one that is not a number end in the same usage error; the next word is
      // read only when there is one.
      auto ms = has_value ? text::parse_decimal<uint64_t>(args[i + 1]) : std::nullopt;
      if (!ms) return usage("--timeout-ms needs a numeric value");
      o.timeout_ms = *ms;
      ++i;
    } else if (a == "--json" || a == "-J") {
      o.json = true;
    } else if (a.size() >= 2 && a.starts_with("--")) {
      return usage("wait: unknown flag: " + a);
    } else if (!agent) {
      // A bare word names the agent only while none is set: `x --agent y` waits for y, but
      // `--agent y x` is a usage error. A single-dash word other than -J lands here too.
      agent = a;
    } else {
      return usage("wait: unexpected argument: " + a);
    }
  }
  if (!agent) return usage("wait requires --agent <name>");
  if (!wanted) return usage("wait requires --state idle|blocked|done");
  // "working" is refused as a target, though a poll can observe and report it.
  if (*wanted == "idle")
    o.wanted = WaitState::Idle;
  else if (*wanted == "blocked")
    o.wanted = WaitState::Blocked;
  else if (*wanted == "done")
    o.wanted = WaitState::Done;
  else
    return usage("wait --state must be idle|blocked|done");
  o.agent = std::move(*agent);
  return o;
}

// Now plus the limit; none when that is past what the clock can hold.
std::optional<SteadyClock::time_point> deadline_after(uint64_t timeout_ms) {
  const auto now = SteadyClock::now();
  using Ms = std::chrono::milliseconds;
  const auto room = std::chrono::duration_cast<Ms>(SteadyClock::time_point::max() - now).count();
  // Compared before the addition, which could otherwise overflow the clock's signed count. The
  // cast to unsigned is sound only once a negative room is ruled out. A limit too large for the
  // clock means waiting without end.
  if (room < 0 || timeout_ms >= static_cast<uint64_t>(room)) return std::nullopt;
  return now + Ms(static_cast<Ms::rep>(timeout_ms));
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::string_view state_word(WaitState s) {
  switch (s) {
    case WaitState::Working:
      return "working";
    case WaitState::Blocked:
      return "blocked";
    case WaitState::Done:
      return "done";
    case WaitState::Idle:
      return "idle";
  }
  return "idle";
}

// The order decides: terminal status, inside leg, screen, then plain liveness. A row with an
// inside leg never has its screen consulted. With a lapsed leg and a live "blocked" screen the
// result is idle by liveness; the same row without the leg is blocked by screen.
Effective effective_state(const state::RegistryEntry& row, uint64_t now_secs) {
  if (state::is_terminal(row.status)) return {WaitState::Done, "exit"};
  if (row.inside_leg) {
    if (row.inside_leg->is_live_at(now_secs)) return {from_inside_leg(row.inside_leg->state), "hook"};
    return {WaitState::Idle, "liveness"};
  }
  if (row.screen_state && row.screen_state->is_live_at(now_secs)) {
    const std::string& s = row.screen_state->state;
    // A screen verdict cannot give Done: any word but "working" and "blocked" reads as Idle.
    return {s == "working" ? WaitState::Working : s == "blocked" ? WaitState::Blocked : WaitState::Idle, "screen"};
  }
  return {WaitState::Idle, "liveness"};
}

Result<state::Registry, std::string> read_registry(const paths::AgentsHome& home) {
  const auto path = home.registry_json();
  auto text = registry_read::registry_text(path);
  if (!text) {
    // No file means no agents yet, not a failure; other read errors go back to the caller as text.
    if (text.error().not_found) return state::Registry{};
    return Err(text.error().message());
  }
  std::string err;
  auto doc = json_text::parse(*text, &err);
  if (!doc) return Err(err);
  auto decoded = state::decode_registry_value(path, std::move(*doc));
  if (!decoded) return Err(decoded.error().message());
  return std::move(decoded).value().registry;
}

// Has three outcomes: an error when the registry cannot be read, an empty optional when the name
// does not resolve to exactly one row, or the row with its state.
Result<std::optional<EffectiveEntry>, std::string> find_effective_entry(const paths::AgentsHome& home,
                                                                        std::string_view agent, uint64_t now_secs) {
  auto reg = read_registry(home);
  if (!reg) return Err(std::move(reg.error()));
  auto found = agent_ref::resolve(reg->agents, agent_ref::AgentRef::name(std::string(agent)), agent_ref::every_row());
  if (found.kind != agent_ref::Resolved::Kind::Unique) return std::optional<EffectiveEntry>();
  // The row is moved out of the local registry so that the entry owns it. The state must then be
  // computed from out.row, because the slot it came from has been moved from.
  EffectiveEntry out{std::move(reg->agents[found.index]), {}};
  out.effective = effective_state(out.row, now_secs);
  return std::optional<EffectiveEntry>(std::move(out));
}

Result<std::optional<Effective>, std::string> find_effective(const paths::AgentsHome& home, std::string_view agent,
                                                             uint64_t now_secs) {
  auto found = find_effective_entry(home, agent, now_secs);
  if (!found) return Err(std::move(found.error()));
  if (!*found) return std::optional<Effective>();
  return std::optional<Effective>((*found)->effective);
}

// Binds the loop to the real truth probe; a caller of run_wait_with_timed_probe can supply
// another.
int run_wait(std::span<const std::string> args) {
  return run_wait_with_timed_probe(args, [](const std::string& handle, SteadyClock::duration limit) {
    return truth_probe::family1_truth_probe_with_timeout(handle, limit);
  });
}

int run_wait_with_timed_probe(std::span<const std::string> args, const TimedProbe& probe) {
  auto parsed = parse(args);
  if (!parsed) return parsed.error();
  const Options& o = *parsed;
  const auto home = paths::AgentsHome::from_env();
  // Fixed once, before the first poll, so the limit covers the whole wait.
  const auto deadline = deadline_after(o.timeout_ms);
  // Every poll that gets this far records what it saw, so the time-out always has it.
  std::string last;
  for (;;) {
    auto found = find_effective_entry(home, o.agent, time_text::now_epoch_secs());
    if (!found) {
      std::fprintf(stderr, "jiv-agents: wait: %s\n", found.error().c_str());
      return 1;
    }
    // Holds on every poll: an agent whose row goes away during the wait ends it with 13 as well.
    if (!*found) {
      std::fprintf(stderr, "jiv-agents: no such agent: %s\n", o.agent.c_str());
      return 13;
    }
    const auto& [row, eff] = **found;
    const std::string word(state_word(eff.state)), authority(eff.authority);
    last = fmt::format("{} (candidate_authority={})", word, authority);
    if (eff.state == o.wanted) {
      // A Claude hook's "done" alone is not believed: the transcript must say so too.
      if (eff.state == WaitState::Done && authority == "hook" && state::effective_harness(row) == "claude") {
        // Without a session id there is no transcript to ask, so the hook's word stays unconfirmed
        // and polling goes on.
        if (!row.harness_session_id || row.harness_session_id->empty()) {
          last = "done (candidate_authority=hook, transcript=unknown; no handle)";
        } else {
          SteadyClock::duration left = kUnboundedProbe;
          // The probe gets what is left of the wait: 29900 ms into a 30000 ms limit it gets 100
          // ms, and past the deadline it gets zero, not a negative time.
          if (deadline) left = std::max(SteadyClock::duration::zero(), *deadline - SteadyClock::now());
          auto truth = probe(*row.harness_session_id, left);
          if (!truth) {
            last = "done (candidate_authority=hook, transcript=unknown/probe-failed)";
          } else if (truth->state == "done") {
            print_line(o.json ? json_text::compact_dumps(json_text::Json{{"state", "done"},
                                                                         {"authority", "transcript"},
                                                                         {"candidate_authority", authority}})
                              : fmt::format("{} is done (authority=transcript; candidate_authority={})", o.agent,
                                            authority));
            return 0;
          } else {
            // The transcript disagrees, so polling goes on and both readings are kept for the
            // time-out message.
            last = fmt::format("done (candidate_authority={}, transcript={})", authority, truth->state);
          }
        }
      } else {
        print_line(o.json ? json_text::compact_dumps(json_text::Json{{"state", word}, {"authority", authority}})
                          : fmt::format("{} is {} (via {})", o.agent, word, authority));
        return 0;
      }
    }
    // Tested after the state, so even `--timeout-ms 0` looks at the row once and returns 0 if the
    // state is already reached.
    if (deadline && SteadyClock::now() >= *deadline) {
      std::fprintf(stderr, "jiv-agents: wait timed out after %llums (agent %s last observed: %s, wanted: %s)\n",
                   static_cast<unsigned long long>(o.timeout_ms), o.agent.c_str(), last.c_str(),
                   std::string(state_word(o.wanted)).c_str());
      return 124;
    }
    // The sleep is not cut to the deadline, so a time-out is noticed at the first poll after it.
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace jiv::wait
