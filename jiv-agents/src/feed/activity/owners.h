#pragma once
// The passes of the projection that see more than one record at once: the team
// rows, the harness backfill and the owner pass that names the lead or epic
// owning each row. Used by project.cpp; kept apart so each is tested alone.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "feed/activity/project.h"
#include "feed/activity/row.h"

namespace jiv::feed {

/// One parsed journal line: the value when it parses, its text `ts` and `type`
/// and whether it has a `data` key: a line read whole.
struct Envelope {
  json_text::Json value;
  std::optional<std::string_view> ts, type;
  const json_text::Json* data = nullptr;  ///< into `value`; null when the line has no `data` key

  // The views point into `value`'s heap storage, which a move keeps and a copy does not.
  Envelope() = default;
  Envelope(Envelope&&) = default;
  Envelope& operator=(Envelope&&) = default;
  Envelope(const Envelope&) = delete;
  Envelope& operator=(const Envelope&) = delete;
};
/// The lines of a text that parse as JSON, in order (blank lines are passed
/// over; the lines that do not parse are counted into `unparsable` when given).
std::vector<Envelope> read_lines(std::string_view text, std::uint64_t* unparsable = nullptr);

/// The text under `key` of an object value: present only for a JSON string.
std::optional<std::string> text_of(const json_text::Json* object, std::string_view key);

/// The team-name lookups of one projection: the theme map and the live team
/// names of the agents home, each keyed by canonical scope; empty when no home
/// resolves or a read fails.
struct TeamNames {
  std::map<std::string, std::string> themes, live;
  static TeamNames of_environment();
  /// The lead title of a level and scope (the level's low 32 bits).
  std::string title(std::int64_t level, const std::string& scope) const;
};

/// The rows of the sorted team events, repeats of (ts, scope, holder, cause)
/// dropped.
void append_team_rows(const std::vector<TeamEvent>& events, const TeamNames& names, std::vector<FeedRow>& rows);

/// What the harness and owner passes read of an `agent_spawned` line whose
/// harness session is a session handle: the handle, the harness (or else the
/// provider) and the name.
struct SpawnedSession {
  std::string handle;
  std::optional<std::string> harness, name;
};
/// Those of the spawn lines, in order.
std::vector<SpawnedSession> spawned_sessions(const std::vector<Envelope>& spawns);

/// Fills the harness of rows that know their session but not their harness,
/// from the graph rows' sessions and then the spawns' handles.
void backfill_harness(std::vector<FeedRow>& rows, const std::vector<json_text::Json>& graph_rows,
                      const std::vector<Envelope>& spawns);
/// `Row` is `FeedRow` or `LeanRow`.
template <class Row>
void backfill_harness(std::span<Row* const> rows, const std::vector<json_text::Json>& graph_rows,
                      const std::vector<SpawnedSession>& spawned);

/// Names each row's owner and lead by walking the sorted rows beside the
/// ownership timeline (team events add, reaped rows with a team drop).
/// `rows` and `events` are sorted; `times` holds each row's time key.
void assign_owners(std::vector<FeedRow>& rows, const std::vector<TimeKey>& times, const std::vector<TeamEvent>& events,
                   const std::vector<json_text::Json>& graph_rows, const std::vector<Envelope>& spawns,
                   const TeamNames& names);
/// The same over rows left where they were made: `order` points at them in
/// sorted order and `times[k]` is the time key of `*order[k]`.
template <class Row>
void assign_owners(std::span<Row* const> order, const std::vector<TimeKey>& times,
                   const std::vector<TeamEvent>& events, const std::vector<json_text::Json>& graph_rows,
                   const std::vector<SpawnedSession>& spawned, const TeamNames& names);

}  // namespace jiv::feed
