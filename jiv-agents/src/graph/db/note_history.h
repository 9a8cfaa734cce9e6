#pragma once
// The note journal beside the graph store (notes.jsonl): an append-only file of
// prose that left a node's live fields. This is the writing half the state clear
// needs; listing, paging and idempotent re-appends come with the notes verbs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result/result.h"
#include "graph/db/db_error.h"

namespace jiv::backlog::note_history {

/// "<anchor name>.history/notes.jsonl" in the directory of the store's anchor.
std::filesystem::path history_path(const std::filesystem::path& graph_path);

/// Appends one record (synced, then confirmed by reading the file back).
Result<void, DbError> append(const std::filesystem::path& graph_path, std::string_view node_id, std::string_view reason,
                             std::optional<std::uint64_t> prior_revision,
                             const std::optional<nlohmann::ordered_json>& original);

}  // namespace jiv::backlog::note_history
