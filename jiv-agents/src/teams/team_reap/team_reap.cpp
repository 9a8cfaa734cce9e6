#include "teams/team_reap/team_reap.h"

#include <fmt/format.h>

#include "base/time_text/time_text.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_adopt.h"
#include "gc/native/gc_native.h"
#include "registry/row/registry_entry.h"

namespace jiv::team_reap {

Window team_outlived_window(std::string_view manifest, std::chrono::system_clock::time_point now,
                            std::uint64_t window_secs) {
  auto created = claude_adopt::manifest_field(manifest, "created_at");
  if (!created) return Window::Unknown;
  auto at = time_text::parse_rfc3339(*created);
  if (!at) return Window::Unknown;
  // A stamp ahead of the clock has not aged at all.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
  return elapsed > 0 && static_cast<std::uint64_t>(elapsed) > window_secs ? Window::Outlived : Window::Within;
}

HolderVerdict holder_verdict(const std::optional<std::string>& harness, const std::string& session,
                             const claude_roster::ClaudeAgentsSnapshot& roster, const TranscriptAge& age,
                             std::uint64_t grace_secs) {
  using K = HolderVerdict::Kind;
  if (harness && !harness->empty() && *harness != "claude")
    return {K::NoProof, fmt::format("no death witness for harness {}", *harness)};
  // The lead as a Claude row of its own, so the roster's death evidence is read by its one rule.
  auto row = state::RegistryEntry::make(session, {});
  row.harness = "claude";
  if (auto death = gc_native::row_death_reason(row, roster)) return {K::DeathWitness, *death};
  const std::string short_id = session.substr(0, 8);
  if (!session.empty() && roster.find(short_id)) return {K::Presence, fmt::format("roster {}", short_id)};
  if (roster.unknown) return {K::NoProof, "roster unreadable"};
  if (!roster.warnings.empty()) {
    std::string joined;
    for (const auto& w : roster.warnings) joined += (joined.empty() ? "" : "; ") + w;
    return {K::NoProof, fmt::format("roster partial: {}", joined)};
  }
  auto quiet = age ? age(session) : std::nullopt;
  if (!quiet) return {K::NoProof, "transcript not found"};
  if (*quiet <= grace_secs) return {K::Presence, fmt::format("transcript quiet {}s <= {}s", *quiet, grace_secs)};
  return {K::NoProof, fmt::format("absent from the roster; transcript quiet {}s > window {}s; silence is not death",
                                  *quiet, grace_secs)};
}

std::optional<std::uint64_t> transcript_age_now(const std::string& session) {
  auto activity = claude_adopt::transcript_activity(session);
  if (!activity) return std::nullopt;
  return activity->age_secs;
}

}  // namespace jiv::team_reap
