#pragma once
// Row stamps tie a server notice back to the sideline row that caused it: a
// confirmed stop or remove arms a stamp naming the agent, and the first server
// notice within 60 seconds that names it becomes that row's stamp for 8
// seconds ("✓ " or "✗ " and the notice). Also the texts that explain why an
// agent row has no pane.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mux/records/records.h"
#include "mux/wire/records.h"

namespace jiv::client {

using StampClock = std::chrono::steady_clock;

/// A resolved stamp: the notice shown on the agent's row until `until`.
struct RowStamp {
  std::string agent;
  std::string text;
  StampClock::time_point until;
  bool failed = false;
};

/// The two stamp slots of the view.
struct RowStamps {
  std::optional<std::pair<std::string, StampClock::time_point>> armed;  ///< agent name, lapse instant
  std::optional<RowStamp> stamp;

  /// Arms a stamp for `agent`, lapsing 60 seconds from `now`, replacing any armed one.
  void arm(std::string agent, StampClock::time_point now);
  /// Offers one server notice to the armed stamp.
  void resolve(std::string_view notice, StampClock::time_point now);
};

/// True when the notice names the agent: its first occurrence stands between
/// non-alphanumeric characters, and the notice does not end in "…".
bool notice_names_row(std::string_view notice, std::string_view agent);

/// Paints a stamp (failed flag, text) right-aligned against column `edge` of row `y`.
void paint_row_stamp(proto::Frame& grid, uint16_t y, uint16_t edge, const std::optional<std::pair<bool, std::string>>& stamp);

/// Why an agent row has no pane, for the notice a click on it shows.
std::string no_pane_notice(const proto::AgentRow& row, uint64_t now_secs);

}  // namespace jiv::client
