#pragma once
// The activity feed's projection: the system's records, already read by the
// caller, turned into one list of feed rows in ascending order key, each with
// its area, cursor and owner. Apart from the team names and the registry of
// the agents home (team titles and lead names) it reads nothing and writes
// nothing; a line or row it cannot use is skipped or counted, never an error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "feed/activity/row.h"
#include "gc/removals/removals.h"

namespace jiv::feed {

/// What the projection gives: the rows and its two counts.
struct Projection {
  std::vector<FeedRow> rows;
  std::uint64_t malformed_question_lines = 0;
  std::uint64_t graph_entries_without_id = 0;  ///< non-objects and objects without a text `id`
};

/// One usable line of a team journal: a grant (`agent_teamed`) or a vacate
/// (`agent_team_vacated`, or its legacy name `agent_role_vacated`).
struct TeamEvent {
  enum class Kind { grant, vacate };
  std::string ts;
  std::string holder;  ///< `name` of a grant, `holder` of a vacate
  std::string scope;
  std::int64_t level = 0;
  std::optional<std::string> cause, successor, grantor, vacated_scope;
  Kind kind = Kind::grant;
};

/// The team events of a teams text in their sorted order: by the time key of
/// `ts` alone, stably, so equal keys keep the order of the text.
std::vector<TeamEvent> team_events(std::string_view teams);

/// The graph row fields the projection reads (17 of them), for a reader that
/// asks the store for no more than that.
const std::vector<std::string>& graph_columns();

/// Projects the sources. `node_scope`, when given, keeps only the graph rows
/// whose id it lists (an empty scope keeps none); the other sources are not
/// scoped.
Projection project(std::string_view questions, const std::vector<json_text::Json>& graph_rows,
                   const std::vector<removals::Removal>& removals, std::string_view spawns, std::string_view teams,
                   std::string_view mux, std::string_view main_store,
                   const std::optional<std::vector<std::string>>& node_scope);

/// A row as the projection keeps it until the page is chosen: only what the
/// filters, the order key and the harness and owner passes read, with where
/// the rest of the row is made again (most rows never reach a page).
struct LeanRow {
  std::string ts, kind, title;
  std::optional<std::string> node, session_id, harness, ref, name, team, parent;
  std::shared_ptr<const std::string> owner, lead;  ///< shared: many rows have one owner
  bool lead_current = false;
  std::string_view line;    ///< the journal line the row was made of; empty for a kept row
  std::uint32_t source = 0;  ///< the journal, in the projection's order, or the place of a kept row
};
/// An owner or lead text as a row holds it: its own copy in a whole row, the
/// shared text in a lean one.
inline void give_text(std::optional<std::string>& to, const std::shared_ptr<const std::string>& text) {
  if (text)
    to = *text;
  else
    to.reset();
}
inline void give_text(std::shared_ptr<const std::string>& to, const std::shared_ptr<const std::string>& text) {
  to = text;
}

/// The order key of a lean row, as `order_key` gives it for its whole row.
OrderKey order_key(const LeanRow& row, TimeKey time);

/// The projection before its rows are put in order: lean rows as made, in
/// parts, with harness and owner set; `order` points at them in ascending order
/// key and `times[k]` is the time key of `*order[k]`. For a reader that keeps
/// only some rows and so need not make them all whole.
struct UnorderedProjection {
  std::vector<std::vector<LeanRow>> parts;
  std::vector<FeedRow> kept;  ///< the graph, removal and team rows, without what their lean rows hold
  std::vector<LeanRow*> order;
  std::vector<TimeKey> times;
  std::uint64_t malformed_question_lines = 0;
  std::uint64_t graph_entries_without_id = 0;
  /// The whole row of `*order[k]`, neither area nor cursor set; it takes the
  /// lean row's texts, so each row is asked for once.
  FeedRow take_row(std::size_t k);
};
UnorderedProjection project_unordered(std::string_view questions, const std::vector<json_text::Json>& graph_rows,
                                      const std::vector<removals::Removal>& removals, std::string_view spawns,
                                      std::string_view teams, std::string_view mux, std::string_view main_store,
                                      const std::optional<std::vector<std::string>>& node_scope);

/// Sets the row's area and cursor, the projection's last step for each row it keeps.
void set_area_and_cursor(FeedRow& row);

}  // namespace jiv::feed
