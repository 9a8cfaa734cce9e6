#pragma once
// Rewriting one file's retired role vocabulary by its format (Markdown, JSON,
// JSON Lines, TOML), the atomic write that replaces it, and the registry table.
// Every rewrite compares first, so a second run changes nothing.

#include <filesystem>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result/result.h"

namespace jiv::role_migration::startup {

/// A failed step, as one line ("role migration: " is added by the caller).
struct RoleError {
  std::string text;

  std::string message() const { return text; }
};

/// The first free "<name>.superseded" (then ".superseded.1", ...) beside `path`.
std::filesystem::path superseded_backup(const std::filesystem::path& path);

/// Rewrites one file under its lock when its content changes. A registry row too
/// deep to read leaves the document for "<name>.set-aside" beside it, byte for
/// byte; any other value too deep leaves the file as it is. Both are reported.
Result<void, RoleError> migrate_file(const std::filesystem::path& path);

/// Replaces `target` with `text` through "<stem>.role-upgrade-<pid>.tmp" and a rename.
Result<void, RoleError> atomic_write(const std::filesystem::path& target, const std::string& text);

/// Folds legacy tables into their renamed twins (the current table wins), depth first.
void fold_legacy_tables(nlohmann::ordered_json& value);

/// Merges `source` under `target`: members `target` lacks are added, recursively.
void merge_under(nlohmann::ordered_json& target, const nlohmann::ordered_json& source);

/// Brings the rows of the registry table of the root's registry stores into the
/// current vocabulary; a row too deep to read leaves the table for "<store>.set-aside".
Result<void, RoleError> migrate_registry_table(const std::filesystem::path& root);

/// Opens an event store once for writing, which upgrades its schema and stored rows.
Result<void, RoleError> upgrade_role_store(const std::filesystem::path& store);

}  // namespace jiv::role_migration::startup
