#pragma once
// The typed backlog API's reads (nodes, rows, comment pages with cursors,
// findings) and its narrow writes (session ends and fills, findings, archive and
// pull-request stamps), each write one guarded single-row write with busy retries.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "graph/model/api.h"
#include "graph/model/model.h"
#include "graph/db/db_error.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::api {

using graph_store::Json;
using graph_store::Rows;

/// The one error of the typed API: its text, shown or answered as it is.
struct ApiError {
  std::string text;
  std::string message() const { return text; }
};

/// A page request of a list read.
struct Page {
  std::optional<std::uint64_t> first;
  std::optional<std::string> after;
  bool include_archived = false;
  /// The order of a node page: by ordinal, or by `created_at` text (none first) then ordinal.
  enum class OrderBy { ordinal, created_at } order_by = OrderBy::ordinal;
};
/// Where a page stands in its list.
struct PageInfo {
  bool has_next_page = false;
  bool has_previous_page = false;
  std::optional<std::string> end_cursor;
};
/// One page of comments.
struct CommentPage {
  std::vector<model::Comment> nodes;
  PageInfo page_info;
};

/// The cursor naming (position, text): URL-safe base64 of "{position}:{text}", unpadded.
std::string encode_cursor(std::int64_t position, std::string_view text);
/// The position and text a cursor names, or nothing when it is malformed.
std::optional<std::pair<std::int64_t, std::string>> decode_cursor(std::string_view cursor);

/// The store's API version, or 0 when it cannot be read.
std::int64_t fresh_version(const std::filesystem::path& graph_path);
/// The store's API version: 0 without a database file or its `graph_meta`; an error's text.
Result<std::int64_t, std::string> version(const std::filesystem::path& graph_path);
/// One node by id or slug, with its ordinal and live claim.
Result<std::optional<model::Node>, ApiError> node(const std::filesystem::path& graph_path, std::string_view reference);
/// The node of `rows` a reference names (id first, then slug, ASCII case ignored).
std::optional<model::Node> node_in_with_ordinals(const Rows& rows, const std::map<std::string, std::int64_t>& ordinals,
                                                 std::string_view reference);
/// One page of nodes.
struct NodePage {
  std::vector<model::Node> nodes;
  PageInfo page_info;
};
/// The page of `rows` that passes `filter`, with ordinals and live claims, in
/// the page's order, after its cursor (a cursor naming no node starts over).
NodePage nodes_in_with_ordinals(const Rows& rows, const NodeFilter& filter, const Page& page,
                                const std::map<std::string, std::int64_t>& ordinals);
/// Every node row, re-encoded through the node codec.
Result<Rows, ApiError> rows(const std::filesystem::path& graph_path);
/// Rows that decode as nodes re-encoded; others unchanged.
Rows rows_in(Rows rows);
/// One page of a node's comment thread.
Result<CommentPage, ApiError> comments(const std::filesystem::path& graph_path, std::string_view reference,
                                       const Page& page);
/// Findings of one node (or all), optionally only the open ones.
Result<std::vector<model::Finding>, ApiError> findings(const std::filesystem::path& graph_path,
                                                       const std::optional<std::string>& node_id, bool open_only);

// ---- Writes ---------------------------------------------------------------------

/// The result of a write that changes one node.
struct NodeWriteResult {
  std::optional<model::Node> node;
  std::int64_t api_version = 0;
  bool changed = false;
};
/// The start and end of one session as a caller found them.
struct SessionFill {
  std::string phase, harness, session_id, ended_by;
  std::optional<std::string> started_at, ended_at;
};
/// The end of one phase on one node.
struct PhaseEndItem {
  std::string node_id, ended_at, ended_by;
};
/// A new finding.
struct FindingInput {
  std::string body;
  std::optional<std::string> block_cmd, block_excerpt, source_session_id, source_harness;
};
struct FindingCreateResult {
  std::string finding_id, node_id;
  std::int64_t api_version = 0;
};
struct FindingResolveResult {
  std::string finding_id, outcome, resolved_at;
  std::int64_t api_version = 0;
};

/// The write frame: one guarded single-row write, retried while the store is busy.
Result<bool, ApiError> mutate(const std::filesystem::path& graph_path, std::string_view gate,
                              const std::function<Result<bool, DbError>(Rows&)>& mutation);

Result<NodeWriteResult, ApiError> session_end(const std::filesystem::path& graph_path, std::string_view node_id,
                                              std::string_view session_id, std::string_view ended_by,
                                              const std::optional<std::string>& phase,
                                              const std::optional<std::string>& harness,
                                              const std::optional<std::string>& ended_at);
Result<bool, ApiError> session_open_parked(const std::filesystem::path& graph_path, std::string_view node_id,
                                           std::string_view phase, std::string_view harness,
                                           std::string_view session_id, const std::optional<std::string>& effort,
                                           const std::optional<Json>& merge_grant,
                                           const std::optional<std::string>& started_at);
Result<std::uint64_t, ApiError> session_backfill(const std::filesystem::path& graph_path,
                                                 const std::vector<std::pair<std::string, SessionFill>>& fills);
Result<std::uint64_t, ApiError> phase_end(const std::filesystem::path& graph_path, std::string_view phase,
                                          const std::vector<PhaseEndItem>& items);
Result<FindingCreateResult, ApiError> finding_create(const std::filesystem::path& graph_path, std::string_view node_id,
                                                     const FindingInput& input);
Result<FindingResolveResult, ApiError> finding_resolve(const std::filesystem::path& graph_path,
                                                       std::string_view finding_id,
                                                       const std::optional<std::string>& session_id);
Result<NodeWriteResult, ApiError> stamp_archived(const std::filesystem::path& graph_path, std::string_view node_id,
                                                 bool archive);
Result<NodeWriteResult, ApiError> primary_pr_stamp(const std::filesystem::path& graph_path, std::string_view node_id,
                                                   std::int64_t number, const std::optional<std::string>& url,
                                                   std::string_view merge_status);
Result<NodeWriteResult, ApiError> pull_request_stamp(const std::filesystem::path& graph_path, std::string_view node_id,
                                                     std::int64_t number, const std::optional<std::string>& url,
                                                     std::string_view merge_status);

/// Trimmed, one trailing "/" dropped, ASCII lower-cased: the URL comparison form.
std::string url_match_form(std::string_view url);

}  // namespace jiv::backlog::api
