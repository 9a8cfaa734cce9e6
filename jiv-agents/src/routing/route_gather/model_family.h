#pragma once
// Codex model families: a route row may name a family ("codex") instead of a
// concrete model; it resolves to the newest model of that family in Codex's
// model catalog, with a note, and rows pinning an older model than the newest of
// their family are reported as drift.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::model_family {

using json_text::Json;

/// The model catalog, read fresh for each use.
struct Catalog {
  std::string source;      ///< the cache file's path, or "payload codex_catalog"
  std::string fetched_at;  ///< empty when the catalog has none
  std::vector<std::string> slugs;
};

/// The payload's own `codex_catalog`, else `models_cache.json` in the Codex home.
Result<Catalog, std::string> load_catalog(const Json& payload);

/// The catalog of a `models_cache.json` file (hidden models left out).
Result<Catalog, std::string> load_catalog_at(const std::filesystem::path& path);

/// The version and family of "gpt-<version>-<family>", or nothing.
std::optional<std::pair<std::vector<std::uint32_t>, std::string>> version_and_family(std::string_view name);

/// The newest catalog slug of `family`; the earlier of equal versions.
std::optional<std::string> newest_in_family(std::string_view family, const Catalog& catalog);

/// The model a family name stands for; nothing for a concrete slug or an unknown family.
std::optional<std::string> family_target(std::string_view model, const Catalog& catalog);

/// Resolves a Codex row's family name in place, adding a note.
void resolve_row(Json& row, std::string_view label, const Catalog& catalog, std::vector<std::string>& notes);

/// The payload with every Codex family name resolved, and the notes, in order.
std::pair<Json, std::vector<std::string>> resolve_payload(const Json& payload);

/// "drift {name} pins {model}; newest {family} in codex models_cache.json is {newest}" lines.
std::vector<std::string> drift_lines(const Json& rows, const Catalog& catalog);

}  // namespace jiv::model_family
