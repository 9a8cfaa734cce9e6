#pragma once
// The records every way out of the slot walk ends in, the terminal refusal a
// record carries when the walk's last line says why nothing was picked, and the
// small text builders of the walk's chain lines.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::route_slot {

using json_text::Json;

/// A terminal refusal: a short class word and one sentence for a person.
struct TerminalRefusal {
  std::string cls;
  std::string text;
  Json to_json() const;
};

/// The oldest capacity evidence the walk saw: its age text as written and its source.
struct Evidence {
  std::string age;
  std::string source;
};

/// The terminal refusal of a chain, decided by its last line.
std::optional<TerminalRefusal> refusal_terminal(const Json& chain);
/// The capacity line of the chain with the greatest `age=`; the earlier line wins a tie.
std::optional<Evidence> oldest_evidence(const Json& chain);

/// Context of a pick made under strict routing.
struct StrictPolicy {
  std::string operator_access;
  std::string verb;
};

/// What `pick` is told about the chosen lane.
struct PickArgs {
  size_t lane_index = 0;
  std::string label;
  std::string row_name;
  std::string capacity;
  std::string window;
  std::string age;
  std::string note;
  std::optional<StrictPolicy> strict;
};

/// Appends the pick line to `chain` and builds the pick record from the row and lane maps.
Json pick(Json chain, const Json& rows, const Json& lane_fields, const Json& readings, const PickArgs& a);
Json none(Json chain);
Json refused_decision(Json chain, std::string_view refusal, std::string_view reason);
Json exhausted_decision(Json chain);
Json queue_decision(Json chain);
Json tier_pick(std::string_view model, Json chain);
Json tier_none(Json chain);

/// "{label} {row}" when they differ, else the label alone.
std::string lane_label(std::string_view label, std::string_view row_name);
/// " source={}" and " age={}", each only when non-empty.
std::string evidence_suffix(std::string_view source, std::string_view age);

}  // namespace jiv::route_slot
