#pragma once
// Portal seats: numbered places (0-255) of the session that show a thread row (a
// registry session that runs in no mux pane) through a viewer pane. A seat keeps
// its number and tab while the viewer in it is replaced. The rules here read
// only the rows and the seat table; the Core runs the reach itself.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "mux/rows/registry_rows.h"

namespace jiv::mux_server::portal_reach {

/// One seat's entry: the row it shows (attach id, else name), its viewer and its tab.
struct Portal {
  std::string row_key;
  uint64_t viewer_pane = 0;
  uint64_t tab = 0;
  bool operator==(const Portal&) const = default;
};

/// The seats of a session, iterated in ascending order, and those whose viewer is being spawned.
struct SeatTable {
  std::map<uint8_t, Portal> portals;
  std::set<uint8_t> seats_opening;
  std::set<std::string> views_opening;
};

/// The lowest seat neither seated nor opening; none when all 256 are taken.
std::optional<uint8_t> next_free_portal(const SeatTable& table);

/// A row runs in no mux pane and is not dead.
bool row_is_free(const agents_view::RegistryAgent& row);
/// The free rows whose attach id or name is exactly `key`.
std::vector<const agents_view::RegistryAgent*> rows_answering(const std::vector<agents_view::RegistryAgent>& rows,
                                                              std::string_view key);
/// The key a seat keeps for a row: its attach id, else its name.
std::string portal_key(const agents_view::RegistryAgent& row);
/// A seat's key stands for the row reached by `requested`.
bool row_matches_portal_key(const agents_view::RegistryAgent& row, std::string_view requested,
                            std::string_view seat_key);

/// How a viewer shows a row: attached, following its output, or telling where it lives.
enum class ReachKind { Drive, Follow, Locate };
ReachKind reach_kind(const agents_view::RegistryAgent& row);

/// The viewer's command line for the row, run as an argv and never through a
/// shell. An attach id that is not a well-formed one, or a harness whose attach
/// form gives no command, is refused.
Result<std::vector<std::string>, std::string> viewer_argv(const agents_view::RegistryAgent& row);

/// The Notice texts of a landing joined with "; "; none when there were none.
std::optional<std::string> join_landing(const std::vector<std::string>& notices);

}  // namespace jiv::mux_server::portal_reach
