#pragma once
// The relation tables: each entry of a node's `blocked_by`, `related` and
// `supersedes` lists is one directed edge, in `relations` when the node it
// names exists and in `relations_unresolved` until then. Triggers on `nodes`
// move edges between the two as nodes come and go.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "graph/tables/table_error.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::relations {

using store_conn::Conn;

/// The three relation lists of one node; a list without edges reads as absent.
struct Lists {
  std::optional<std::vector<std::string>> blocked_by, related, supersedes;
  friend bool operator==(const Lists&, const Lists&) = default;
};

/// Both tables and their four indexes.
std::string ddl();
/// Runs `ddl` as one batch (the triggers are installed separately).
Result<void, tables::TableError> ensure_table(Conn& conn);
/// The touch triggers of both tables, then `relations_park` and `relations_promote`.
std::string triggers();
/// True when a node of that id exists.
Result<bool, tables::TableError> node_exists(Conn& conn, std::string_view id);
/// Writes the edges node `node_id` lists and removes the ones it no longer lists.
Result<void, tables::TableError> save(Conn& conn, std::string_view node_id, const Lists& lists);
/// Deletes every edge the node lists, from both tables. Named `delete` in the design.
Result<void, tables::TableError> remove(Conn& conn, std::string_view node_id);
/// The lists of one node.
Result<Lists, tables::TableError> load_grouped(Conn& conn, std::string_view node_id);
/// The lists of many nodes (at most 400 ids per statement, each bound twice).
Result<std::map<std::string, Lists>, tables::TableError> load_grouped_many(Conn& conn,
                                                                           const std::vector<std::string>& ids);
/// `load_grouped_many` over every node of `nodes`, in one statement.
Result<std::map<std::string, Lists>, tables::TableError> load_grouped_every(Conn& conn);
/// Copies `relations_v3`; returns (edges parked as unresolved, edges dropped).
Result<std::pair<std::int64_t, std::int64_t>, tables::TableError> copy_from_v3(Conn& conn);

}  // namespace jiv::backlog::relations
