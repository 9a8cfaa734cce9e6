/*
 * Prints which source decides an agent's effective state at this moment. The row comes from the
 * registry by name, and authority_line goes through the sources from strongest to weakest and
 * stops at the first that settles it. effective_state in the wait code makes the same choice
 * without explaining it, so a change to the order in one must be made in the other.
 */
#include "evidence/wait/detect.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "evidence/wait/wait.h"
#include "registry/state/validate.h"

namespace jiv::scrape::detect {

namespace {

std::string_view leg_name(state::InsideLegState s) {
  switch (s) {
    case state::InsideLegState::Working:
      return "Working";
    case state::InsideLegState::Blocked:
      return "Blocked";
    case state::InsideLegState::Done:
      return "Done";
  }
  // Reached only for a value outside the three enumerators.
  return "Working";
}

std::string age_text(const std::string& stamp, uint64_t now) {
  auto at = time_text::rfc3339_like_to_secs(stamp);
  if (!at) return "unparseable stamp " + text::debug_quoted(stamp);
  // The subtraction is unsigned, so a stamp ahead of now would wrap to a huge age. With now at
  // 100, a stamp of 90 gives "10s" and one of 105 gives "0s".
  return fmt::format("{}s", now > *at ? now - *at : 0);
}

// The one authority line: the rung of the effective-state ladder that decides,
// naming the rung that lapsed when one did.
std::string authority_line(const state::RegistryEntry& row, uint64_t now) {
  // Tested first, so a hook report that is still live cannot hide an exit.
  if (state::is_terminal(row.status)) return fmt::format("authority: pane-exit (status {})", state::status_name(row.status));
  if (const auto& leg = row.inside_leg) {
    if (leg->is_live_at(now))
      return fmt::format("authority: hook (inside-leg report: state {}, seq {}, age {})", leg_name(leg->state),
                         leg->seq, age_text(leg->received_at, now));
    // A lapsed report still ends the search: a row with an inside leg does not fall through to its
    // screen verdict, even a live one.
    return fmt::format(
        "authority: liveness (hook report lapsed: seq {}, age {}; row is hook-capable so the screen-manifest rung "
        "stays off)",
        leg->seq, age_text(leg->received_at, now));
  }
  const auto& screen = row.screen_state;
  if (!screen) return "authority: liveness (no hook report, no scrape verdict)";
  if (screen->is_live_at(now))
    return fmt::format("authority: screen-manifest (rule {} -> state {}, seq {}, age {}, ttl {})",
                       text::debug_quoted(screen->rule), text::debug_quoted(screen->state), screen->seq,
                       age_text(screen->at, now), screen->ttl_ms ? fmt::format("{}ms", *screen->ttl_ms) : "none");
  return fmt::format("authority: liveness (scrape verdict lapsed: rule {}, age {})", text::debug_quoted(screen->rule),
                     age_text(screen->at, now));
}

}  // namespace

int run_detect(std::span<const std::string> args) {
  if (args.size() < 2 || args[0] != "explain") {
    std::fputs("usage: jiv-agents detect explain <agent>\n", stderr);
    return 2;
  }
  const std::string& agent = args[1];
  // A registry file that does not exist reads as an empty registry, so that case ends below as "no
  // such agent".
  auto reg = wait::read_registry(paths::AgentsHome::from_env());
  if (!reg) {
    std::fprintf(stderr, "jiv-agents: detect: registry read failed: %s\n", reg.error().c_str());
    return 1;
  }
  const state::RegistryEntry* row = reg->find(agent);
  if (!row) {
    std::fprintf(stderr, "jiv-agents: detect: no such agent: %s\n", agent.c_str());
    return 1;
  }
  const uint64_t now = time_text::now_epoch_secs();
  std::string out = fmt::format("agent: {} (provider {})\n", row->name, state::effective_harness(*row));
  out += authority_line(*row, now) + "\n";
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::scrape::detect
