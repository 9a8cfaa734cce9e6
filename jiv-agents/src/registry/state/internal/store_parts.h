#pragma once
// The helpers the registry store's units share: the store's reads and writes
// (registry_store.cpp) and its commit paths (registry_store_commit.cpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"
#include "registry/state/internal/stored_row.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_store {

/// A failed statement of the store, told as busy when another connection held its lock.
state::StateError sql_failure(const std::filesystem::path& registry, const store_conn::SqlError& e);
/// The compact text of a value (UTF-8 written as is).
std::string compact(const json_text::Json& v);
/// True for an integer above zero.
bool is_positive_integer(const json_text::Json& v);
/// The member `key` of `row` when it is a non-empty string.
std::optional<std::string> nonempty_string(const json_text::Json& row, const char* key);
/// Equality of values that print the same (member order and float bits count).
bool strict_equal(const json_text::Json& a, const json_text::Json& b);
/// The document of the metadata `meta` with the rows in stored order.
json_text::Json assemble(json_text::Json meta, const std::vector<StoredRow>& rows);
/// Gives a row its identity key as every save does; see the definition.
Result<std::string, state::StateError> stamp_identity(const std::filesystem::path& registry, json_text::Json& row,
                                                      identity::TakenSet& used, std::string& jiv_taken, bool& minted);
/// The compact text of a value, refused when it does not print.
Result<std::string, state::StateError> compact_checked(const json_text::Json& v);
/// Whether reading back the value's compact text gives a value equal to it.
bool prints_back_as_itself(const json_text::Json& v, size_t depth = 0);
/// Equality of two documents in every member but writer_rev.
bool equal_but_writer_rev(const json_text::Json& a, const json_text::Json& b);

}  // namespace jiv::registry_store
