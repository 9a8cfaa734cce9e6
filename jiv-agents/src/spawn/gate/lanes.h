#pragma once
// Provider lanes: the per-provider caps from configuration and the live count of
// one provider's sessions, strict about which sessions really hold a lane.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/row/registry_entry.h"

namespace jiv::spawn_gate_lanes {

/// Provider name to cap; a provider mapped to none, or absent, is uncapped.
using LaneCaps = std::map<std::string, std::optional<std::uint32_t>>;

/// The caps seen from `cwd`: agents.provider_limits, else agents.max_lanes, else zai = 5.
LaneCaps provider_lane_caps(const std::filesystem::path& cwd);
/// One provider's cap, or none.
std::optional<std::uint32_t> provider_lanes_cap(const std::filesystem::path& cwd, const std::string& provider);
/// One provider's subagent cap, or none.
std::optional<std::uint32_t> provider_subagents_cap(const std::filesystem::path& cwd, const std::string& provider);

/// One provider's live count.
struct LaneReading {
  std::vector<std::string> live;
  std::vector<std::pair<std::string, std::string>> held;          ///< (name, question id or "watch:{kind}")
  std::vector<std::pair<std::string, std::int64_t>> slot_claims;  ///< (name, expires_at or 0)
  std::size_t count = 0;
};

/// A lane whose live count could not be read: which lane, and why.
struct LaneFault {
  std::string provider;
  std::string error;
};

/// The worker slot claims counted against a provider.
struct SlotClaimCount {
  std::size_t count = 0;
  std::vector<std::pair<std::string, std::int64_t>> claims;
};

/// The operator-question journal beside the agents home, filtered to question events; "" when unreadable.
std::string read_questions_journal(const std::filesystem::path& registry, std::vector<std::string>& warnings);
/// Watched session or thread id to watch kind.
std::map<std::string, std::string> watched_ids(const std::filesystem::path& registry,
                                               std::vector<std::string>& warnings);
/// Reads the journal and the watches, then counts.
Result<LaneReading, std::string> provider_live_count(const std::filesystem::path& registry, const std::string& provider,
                                                     const std::optional<std::string>& own_reservation,
                                                     std::vector<std::string>& warnings);
/// Counts one provider's lane against given journal text and watches.
Result<LaneReading, std::string> provider_live_count_with_questions(const std::filesystem::path& registry,
                                                                    const std::string& provider,
                                                                    const std::string& journal,
                                                                    const std::map<std::string, std::string>& watched,
                                                                    const std::optional<std::string>& own_reservation,
                                                                    std::vector<std::string>& warnings);
/// The live worker slot claims of a provider, skipping `counted` names and the own reservation.
Result<SlotClaimCount, std::string> provider_live_slot_claims(const std::string& provider,
                                                              const std::vector<std::string>& counted,
                                                              const std::optional<std::string>& own_reservation,
                                                              std::vector<std::string>& warnings);

/// Row name to the open question it waits on, for rows silent for 900 s or more.
std::map<std::string, std::string> awaiting_operator(const std::vector<state::RegistryEntry>& rows,
                                                     const std::string& journal);
/// Reads the journal, then `awaiting_operator`.
std::map<std::string, std::string> read_awaiting_operator(const std::filesystem::path& registry,
                                                          const std::vector<state::RegistryEntry>& rows,
                                                          std::vector<std::string>& warnings);

/// Whether a mux pane still exists.
enum class PaneLiveness { Alive, Gone, Unknown };
/// Asks `jiv mux pane wait` under a 30 s budget, then the pane listing (`scrape::mux_pane_ls`).
PaneLiveness mux_pane_alive(const std::string& server, std::uint64_t pane);

/// Every capped provider's cap (`vendor_caps`) and live count (`vendor_counts`),
/// or the message that replaced the count (`vendor_count_errors`); never fails.
json_text::Json vendor_lane_readings(const std::filesystem::path& cwd, const std::optional<std::filesystem::path>& registry);

}  // namespace jiv::spawn_gate_lanes
