#pragma once
// The pure half of a conversion: what the mux reports now (panes and keepers),
// where the session lives, and the classification of a row into the plan that
// moves it onto the thread lane or the sentence that refuses it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_text/json_text.h"
#include "resume/pane_stop/mux_pane.h"

namespace jiv::state {
struct RegistryEntry;
}
namespace jiv::harness_capabilities {
struct ConversionRow;
}

namespace jiv::convert {

/// One pane the mux reports now: the stop path's pane sighting.
using PaneRead = pane_stop::PaneSighting;

/// One pane keeper the mux's keeper listing reports now.
struct KeeperSighting {
  std::string socket;
  uint32_t keeper_pid = 0;
  uint32_t child_pid = 0;
  std::string cwd;                   ///< empty when not reported
  std::vector<std::string> argv;     ///< the child's argv as reported
  std::optional<std::string> stale;  ///< set: the keeper is stale and never counts
  std::string lane = "pane";

  /// The sighting of one listing element; none when a required field is missing
  /// or a pid does not fit 32 bits.
  static std::optional<KeeperSighting> from_json(const json_text::Json& value);
};

/// A pane hosts the child and no live keeper holds it.
struct ServerPane {
  std::string pane_session;
  uint64_t pane_id = 0;
  uint32_t child_pid = 0;
};

/// A pane hosts the child and a live keeper holds it.
struct KeeperPane {
  std::string pane_session;
  std::string keeper_socket;
  uint64_t pane_id = 0;
  uint32_t keeper_pid = 0;
  uint32_t child_pid = 0;
};

/// No pane hosts the child, but a live keeper already holds it on the thread lane.
struct HandedOffKeeper {
  std::string keeper_socket;
  uint32_t keeper_pid = 0;
  uint32_t child_pid = 0;
};

/// Where the session lives now.
using ConvertHost = std::variant<ServerPane, KeeperPane, HandedOffKeeper>;

/// `obj[key]` as a non-negative integer below 2^32 (a pid); none otherwise.
std::optional<uint32_t> u32_member(const json_text::Json& obj, const char* key);

/// The string elements of `obj[key]` in order (others skipped); empty when it is no array.
std::vector<std::string> string_items(const json_text::Json& obj, const char* key);

/// The child pid of whichever form the host holds.
uint32_t host_child_pid(const ConvertHost& host);

/// The route a conversion takes and its ordered steps.
struct ConvertPlan {
  std::string name;
  std::string harness;
  std::string strategy;
  std::string session_id;
  std::vector<std::string> steps;
  ConvertHost host;
  bool preserves_id = false;

  /// The plan as readable lines, each ending in a line feed.
  std::string receipt() const;
};

/// The row is already on the thread lane: a success that says so.
struct AlreadyThread {
  std::string name;
  std::string session_id;
};

/// One sentence saying why the row cannot convert and what to do instead.
struct Refused {
  std::string sentence;
};

/// Why a classification gave no plan.
using ConvertRefusal = std::variant<AlreadyThread, Refused>;

/// Classifies a row against its harness's conversion and the panes and keepers
/// live now. Pure: reads and writes nothing else.
std::variant<ConvertPlan, ConvertRefusal> classify(const state::RegistryEntry& row,
                                                   const harness_capabilities::ConversionRow& conversion,
                                                   const std::vector<PaneRead>& panes,
                                                   const std::vector<KeeperSighting>& sightings);

}  // namespace jiv::convert
