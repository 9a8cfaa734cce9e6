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
#include "mux/records/records.h"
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
/// The row a seat shows: the one free row whose name, jiv id, harness session id
/// or attach id is the seat's key; none when no row or several rows are.
const agents_view::RegistryAgent* seat_row(const std::vector<agents_view::RegistryAgent>& rows,
                                           std::string_view seat_key);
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
/// form gives no command, is refused. `config_dir` is the directory of the
/// row's own account, in which a Claude session is attached.
Result<std::vector<std::string>, std::string> viewer_argv(const agents_view::RegistryAgent& row,
                                                          const std::optional<std::string>& config_dir = std::nullopt);

/// The argv of the screen that holds a seat or slot whose row is not live: a
/// shell with echo off that waits until it is closed or reused. The key it
/// carries lets a later server know the pane when it re-adopts it.
std::vector<std::string> parked_screen_argv(std::string_view key);

/// The seat an anchor "portal N" names (the anchor trimmed): N decimal, at most
/// 255, one optional "+"; else the refusal that shows the anchor.
Result<uint8_t, std::string> from_portal_seat(std::string_view anchor);

/// The name a viewer's terminal title gives its session: the title trimmed,
/// without a leading status glyph (a first word with no letter or digit); none
/// when no letter or digit is left.
std::optional<std::string> followed_name(std::string_view title);

/// The restore answer's row of a seat the restore filled: the seat's row key
/// as its member, outcome "resumed", no harness; the pane and tab are absent
/// when the seat vanished before the answer.
proto::RestoreRow portal_restore_row(std::string member, uint8_t seat, uint64_t squad, std::optional<uint64_t> tab,
                                     std::optional<uint64_t> pane, std::optional<std::string> notice,
                                     std::optional<std::string> reason);

/// The Notice texts of a landing joined with "; "; none when there were none.
std::optional<std::string> join_landing(const std::vector<std::string>& notices);

}  // namespace jiv::mux_server::portal_reach
