#pragma once
// The note journal beside the graph store (notes.jsonl): an append-only file of
// prose that left a node's live fields, one record a line. Appends are
// idempotent by a record's logical identity against the recent records, synced
// and confirmed by reading the line back; reads page over one node's records or
// all of them. The file is never rewritten or shortened.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "graph/db/db_error.h"

namespace jiv::backlog::note_history {

/// "<anchor name>.history/notes.jsonl" in the directory of the store's anchor.
std::filesystem::path history_path(const std::filesystem::path& graph_path);

/// How many of the journal's last lines an append checks for a duplicate.
inline constexpr std::size_t kRecentLines = 4096;

/// One journal record.
struct HistoryRecord {
  std::string node_id;
  std::string reason;
  std::optional<std::uint64_t> prior_revision;
  std::optional<std::uint64_t> position;
  nlohmann::ordered_json original;
  std::optional<std::string> source_session_id;
  std::optional<std::string> source_harness;
  std::string content_hash;  ///< SHA-256 hex of the compact text of `original`

  /// The eight keys in line order, absent values as null.
  nlohmann::ordered_json to_line() const;
};

/// The record a journal line holds: nothing for a line that is not a JSON
/// object with a string `node_id`; other fields of the wrong kind read as absent.
std::optional<HistoryRecord> record_from_line(std::string_view line);

/// Node, reason, revision, position and content hash joined by U+001F; an
/// absent revision or position is "-".
std::string logical_identity(std::string_view node_id, std::string_view reason,
                             std::optional<std::uint64_t> prior_revision, std::optional<std::uint64_t> position,
                             std::string_view content_hash);
/// The identity of a stored record, from its stored hash.
std::string logical_identity(const HistoryRecord& r);

/// The SHA-256 hex of `original` in the journal's compact form.
std::string content_hash(const nlohmann::ordered_json& original);

/// One page of records (each as `to_line` gives it) and how many matched in all.
struct Page {
  std::vector<nlohmann::ordered_json> records;
  std::size_t total = 0;
};

/// The records of `node_id` (all nodes when none), oldest first, from index
/// `offset`, at most `limit` of them. A missing journal is an error
/// ("history read: ..."); reading stops, without an error, at a line that is
/// not UTF-8.
Result<Page, DbError> read(const std::filesystem::path& graph_path, std::optional<std::string_view> node_id,
                           std::size_t offset, std::size_t limit);

/// Appends one record and answers the record now in the journal: the new one,
/// or the earlier one of the same logical identity among the last
/// `kRecentLines` lines, which is then not written again.
Result<HistoryRecord, DbError> append(const std::filesystem::path& graph_path, std::string_view node_id,
                                      std::string_view reason, std::optional<std::uint64_t> prior_revision,
                                      std::optional<std::uint64_t> position, const nlohmann::ordered_json& original,
                                      const std::optional<std::string>& source_session_id,
                                      const std::optional<std::string>& source_harness);

}  // namespace jiv::backlog::note_history
