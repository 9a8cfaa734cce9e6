#pragma once
// Bringing a journal's JSONL lines into its store, incrementally: one cursor
// per file (keyed by device and inode, so a rotated file keeps its place), one
// write transaction per import, and rows unique by id and by line, so running
// it again stores nothing new.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result/result.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {

/// What one import did.
struct ImportReport {
  std::filesystem::path store;           ///< the store written
  std::uint64_t rows_inserted = 0;       ///< rows actually added to events
  std::uint64_t corrupt_json_lines = 0;  ///< lines that are not JSON (stored as rejected)
  std::uint64_t observed_lines = 0;      ///< lines held by an observation window instead
  std::uint64_t foreign_lines = 0;       ///< JSON lines of other writers, not envelopes: skipped
  std::uint64_t bytes_scanned = 0;       ///< non-empty lines, each with one newline
};

/// The files of a journal in import order: its rotations by ascending number,
/// the journal, then its ".ephemeral" companion.
std::vector<std::filesystem::path> journal_sources(const std::filesystem::path& journal);

/// Imports a journal with its rotations and companion into its store.
Result<ImportReport, StoreError> import_all(const std::filesystem::path& journal);

/// Imports the given files into the store of `journal`; a damaged store is
/// refused with the operator question filed.
Result<ImportReport, StoreError> sync_sources(const std::filesystem::path& journal,
                                              const std::vector<std::filesystem::path>& sources);

/// The import proper: every source in order, in one write transaction, then
/// the store is pruned.
Result<ImportReport, StoreError> import_sources(const std::filesystem::path& store,
                                                const std::vector<std::filesystem::path>& sources);

/// What one journal line becomes: its row, or no row at all for a line of
/// another writer that is no envelope.
struct MappedLine {
  bool foreign = false;  ///< valid JSON but no envelope: skipped
  RowInput row;          ///< event_id and row_hash left for the caller
};

/// True for a line of another writer kept in a journal: valid JSON that is no
/// envelope (not an object, or an object without any envelope member).
bool foreign_line(std::string_view line);

/// Maps one journal line (without its newline) to its row; `now_ms` is the
/// time rejected rows get when their own cannot be read.
MappedLine map_row(std::string_view line, std::int64_t now_ms);

}  // namespace jiv::event_store
