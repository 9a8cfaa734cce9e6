#pragma once
// The jiv side of the graph store keeper. One call is one framed request and one
// framed reply over the keeper's socket, or, when no keeper listens there, one
// run of the worker's one-shot store lane. Every failure is a one-line text the
// callers show as it is; nothing is kept between calls.

#include <filesystem>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::store_client {

using json_text::Json;

/// The outcome of one call: the reply's `result`, or the error text.
using Outcome = Result<Json, std::string>;

/// The keeper socket of a graph: the keeper's own rule, so both sides meet.
std::filesystem::path store_socket_for(const std::filesystem::path& graph);

/// Fills `out` completely from the connected socket `fd`.
Result<void, std::string> read_exact(int fd, char* out, std::size_t len);

/// One request to the keeper of `graph`.
Outcome call(const std::filesystem::path& graph, std::string_view method, Json params);

/// The one-shot lane: the worker run once with the request on its standard input.
Outcome exec_call(const std::filesystem::path& graph, std::string_view method, Json params);

/// The result of a reply body: `result` when `ok` is the boolean true (null
/// when missing), else the `message` of `error`, else "store refused".
Outcome interpret_reply(const Json& reply);

/// The page information of a `nodes` answer.
struct Page {
  bool has_next_page = false;
  bool has_previous_page = false;
  std::optional<std::string> end_cursor;
  bool operator==(const Page&) const = default;
};

/// Reads `page_info` (a missing one is an empty object); the error is the reader's message.
Result<Page, std::string> read_page(const Json* page_info);

/// Node id to priority text from a board facts answer's `effective_priority`;
/// members that are not strings are skipped.
std::map<std::string, std::string> effective_priorities(const Json& effective_priority);

/// What the keeper's board mode of `ready` tells the board.
struct BoardFacts {
  std::vector<std::string> ids;  ///< in the keeper's order
  std::set<std::string> underway;
  std::map<std::string, std::string> effective_priority;
};

/// The board mode of `ready`, with the claimed ids and, when given, the node rows to judge.
Result<BoardFacts, std::string> board_facts(const std::filesystem::path& graph, const std::vector<std::string>& claimed,
                                            const std::optional<Json>& entries = std::nullopt);
/// The flow classification of `entries` and `rows`: the `flow` member, of any type.
Outcome flow(const std::filesystem::path& graph, Json entries, Json rows);
/// The node rows the filter keeps, with only the named fields when given.
Result<std::vector<Json>, std::string> rows(const std::filesystem::path& graph, const std::optional<Json>& filter,
                                            const std::optional<std::vector<std::string>>& fields = std::nullopt);

/// What `nodes` asks for beyond its filter.
struct NodesQuery {
  Json filter = nullptr;
  std::optional<std::uint64_t> first;
  std::optional<std::string> after;
  bool include_archived = false;
  std::optional<std::string> order_by;
  std::optional<std::vector<std::string>> fields;
};
struct NodesPage {
  std::vector<Json> nodes;
  Page page;
};
/// One page of nodes with its page information.
Result<NodesPage, std::string> nodes(const std::filesystem::path& graph, const NodesQuery& query);
/// The store's version.
Result<std::int64_t, std::string> version(const std::filesystem::path& graph);
/// Ends the mission of a node; the line to show.
Result<std::string, std::string> end_mission(const std::filesystem::path& graph, const std::string& node_id);
/// Defers a node with a reason; the line to show.
Result<std::string, std::string> defer(const std::filesystem::path& graph, const std::string& node_id,
                                       const std::string& reason);

/// Floats a node to the top of its column within its project: one below the
/// smallest rank there, retried on a fresh snapshot after a version conflict
/// (three attempts in all); the line to show.
Result<std::string, std::string> rank_top(const std::filesystem::path& graph, const std::string& node_id);

/// The (harness, session id) pairs recorded on finished nodes of the graph;
/// none when the keeper cannot answer.
std::set<std::pair<std::string, std::string>> done_session_ids(const std::filesystem::path& graph);

}  // namespace jiv::store_client
