#pragma once
// The answer row of the workspace restore verb, and the two refusals that need
// no server state: a refused row as such, and a Codex member that runs on a
// route other than openai, which only the agents' own resume puts back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mux/rows/registry_rows.h"

namespace jiv::mux_server::restore_route_gate {

/// One member's or seat's outcome: "resumed", "focused", "refused" or "planned".
struct RestoreRow {
  std::string member;
  std::optional<std::string> harness;
  uint64_t squad = 0;
  std::string outcome;
  std::optional<uint8_t> portal;
  std::optional<uint64_t> pane, tab;
  std::optional<std::string> reason, notice;
  bool operator==(const RestoreRow&) const = default;
};

/// The row as its compact JSON object, absent fields left out.
std::string restore_row_text(const RestoreRow& row);

/// A refused row: squad 0, no portal, pane, tab or notice.
RestoreRow refused_row(std::string member, std::optional<std::string> harness, std::string reason);

/// The refusal of a Codex member whose row runs on a route other than openai.
std::optional<std::string> member_routed_codex_refusal(const agents_view::RegistryAgent& row, std::string_view member);

}  // namespace jiv::mux_server::restore_route_gate
