#pragma once
// The backlog read model's records, shared by every viewer of the backlog: the
// board with its lanes, cells, cards and counts, the query it was built for,
// the filter choices, the features a backend cannot serve, and one node in full.
// Each writes its JSON exactly as the web board serves it: keys in a fixed
// order, optional values as null unless a key is left out when absent. The text
// writer appends compact JSON to a buffer in one pass; the value writer builds a
// value tree for documents that embed the record.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::backlog_model {

using json_text::Json;

/// The six board columns in their fixed order.
inline constexpr const char* kColumns[] = {"In Progress", "Now", "Next", "Later", "Triage", "Done"};

enum class LanesBy { project, epic, none };
enum class View { kanban, list };

struct Lead {
  std::string name;
  std::uint32_t level = 0;
  bool operator==(const Lead&) const = default;
};

struct Card {
  std::string id;
  std::optional<std::string> slug;
  std::string title;
  std::string column;
  std::uint64_t order = 0;
  std::optional<double> rank;
  std::optional<std::string> priority, size, status, project, parent, kind;
  std::vector<std::string> tags;
  bool blocked = false;
  bool claimed = false;
  std::optional<Lead> lead;
  bool live = false;
  std::optional<std::string> created_at, completed_at, updated_at;
  std::uint64_t child_count = 0;
  std::optional<std::string> parent_title;
  std::vector<std::string> session_ids;
  std::uint64_t encounters = 0;
  std::uint64_t encounters_operator = 0;
};

struct Cell {
  std::string column;
  std::uint64_t total = 0;
  std::vector<Card> cards;
};

struct Lane {
  std::string key;
  std::string title;
  std::vector<Cell> cells;
};

struct ColumnTotal {
  std::string column;
  std::uint64_t total = 0;
  bool operator==(const ColumnTotal&) const = default;
};

struct StatusTotal {
  std::string status;
  std::uint64_t total = 0;
  bool operator==(const StatusTotal&) const = default;
};

struct Stats {
  std::vector<ColumnTotal> open;
  std::vector<StatusTotal> statuses;
  std::vector<ColumnTotal> totals;
  Json flow;
};

struct EpicRef {
  std::string id;
  std::optional<std::string> title;
  bool operator==(const EpicRef&) const = default;
};

struct Facets {
  std::vector<std::string> projects;
  std::vector<EpicRef> epics;
  std::vector<std::string> leads, priorities, sizes, statuses, kinds, tags;
};

struct Unavailable {
  std::string feature;
  std::string reason;
  bool operator==(const Unavailable&) const = default;
};

struct Link {
  std::string id;
  std::optional<std::string> title, column, status;
  bool operator==(const Link&) const = default;
};

/// The query one board is built for: the lane grouping, the view, exact-match
/// filters (sets kept in insertion order) and a search text in the query language.
struct Query {
  LanesBy lanes = LanesBy::project;
  View view = View::kanban;
  std::vector<std::string> project, epic, status, priority, size, lead, kind, tag;
  std::optional<std::string> q;
  std::optional<std::string> sort;
  bool all = false;
  bool operator==(const Query&) const = default;

  /// The query of ordered key/value pairs (a URL's query, repeats allowed); the
  /// error is the search language's line, or the unknown view or lanes line.
  static Result<Query, std::string> from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
};

struct Board {
  std::uint64_t schema = 1;
  std::optional<std::int64_t> version;
  std::string backend;
  std::string scope;
  Query query;
  std::vector<Lane> lanes;
  Stats stats;
  Facets facets;
  std::vector<Unavailable> unavailable;
  std::vector<std::string> errors;
  std::optional<Json> search_keys;
};

struct Note {
  std::optional<std::string> ts;
  std::string text;
  std::optional<std::string> kind;
  // Left out of the JSON when absent.
  std::optional<std::string> author, comment_id, reply_to, state, state_ref, agent_name, model, working_node,
      source_session_id;
  bool operator==(const Note&) const = default;
};

struct SessionView {
  std::optional<std::string> phase, harness, session_id, model, started_at, ended_at, agent;
  std::string action;  ///< "attach", "resume" or "none"
  std::optional<std::string> reason, command;
  bool operator==(const SessionView&) const = default;
};

struct Pr {
  std::uint64_t number = 0;
  std::optional<std::string> url, merge_status;
  bool operator==(const Pr&) const = default;
};

struct NodeView {
  Card card;
  std::optional<Json> details;  ///< absent when the key is absent
  Json current_state;
  std::optional<std::string> plan_path, cwd, difficulty, kind, created_at, completed_at, origin, origin_evidence;
  std::vector<Link> children, contained, blocked_by, blocks, related, parent;
  std::vector<SessionView> sessions;
  std::vector<Pr> prs;
  std::vector<Note> notes;
  std::vector<Json> decisions;
  std::vector<Unavailable> unavailable;
};

/// The text form of the lane grouping and the view.
const char* lanes_name(LanesBy lanes);
const char* view_name(View view);

// Text writers: compact JSON appended to `out`.
void append_json(std::string& out, const Card& v);
void append_json(std::string& out, const Lead& v);
void append_json(std::string& out, const Cell& v);
void append_json(std::string& out, const Lane& v);
void append_json(std::string& out, const ColumnTotal& v);
void append_json(std::string& out, const StatusTotal& v);
void append_json(std::string& out, const Stats& v);
void append_json(std::string& out, const EpicRef& v);
void append_json(std::string& out, const Facets& v);
void append_json(std::string& out, const Unavailable& v);
void append_json(std::string& out, const Link& v);
void append_json(std::string& out, const Query& v);
void append_json(std::string& out, const Board& v);
void append_json(std::string& out, const Note& v);
void append_json(std::string& out, const SessionView& v);
void append_json(std::string& out, const Pr& v);
void append_json(std::string& out, const NodeView& v);

/// The compact JSON text of any record.
template <class T>
std::string to_text(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// Value writers, with the keys, order and omissions of the text writers.
Json to_value(const Card& v);
Json to_value(const Lead& v);
Json to_value(const Link& v);
Json to_value(const Facets& v);
Json to_value(const EpicRef& v);
Json to_value(const Unavailable& v);
Json to_value(const Note& v);
Json to_value(const SessionView& v);
Json to_value(const Pr& v);
Json to_value(const NodeView& v);

}  // namespace jiv::backlog_model
