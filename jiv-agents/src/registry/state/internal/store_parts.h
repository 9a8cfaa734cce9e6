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
/// Gives a row value its identity key as every save does; see the definition.
Result<std::string, state::StateError> stamp_identity(const std::filesystem::path& registry, json_text::Json& row,
                                                      identity::TakenSet& used, std::string& jiv_taken, bool& minted,
                                                      const identity::EntropySource& entropy = identity::os_entropy);
/// The compact text of a value, refused when it does not print.
Result<std::string, state::StateError> compact_checked(const json_text::Json& v);
/// Fills `form`'s identity, jiv handle and payload with what a save stores for
/// `row`: the row's text with its identity stamped, byte for byte what
/// stamp_identity and compact_checked make of `encode_entry(row)`. True when
/// the row's jiv id was minted (then the form is not a function of the row).
Result<bool, state::StateError> stamp_form(const std::filesystem::path& registry, const state::RegistryEntry& row,
                                           identity::TakenSet& used, WrittenForm& form,
                                           const identity::EntropySource& entropy = identity::os_entropy);
/// Equality of two documents in every member but writer_rev.
bool equal_but_writer_rev(const json_text::Json& a, const json_text::Json& b);

}  // namespace jiv::registry_store
