#pragma once
// Facts read from GitHub that never change once true, kept as one small JSON
// document per repository (and pull request) and kind, so a reader asks GitHub
// again only for what may still change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::gh_cache {

using json_text::Json;

/// The cache directory for a working directory. No place is configured for it
/// yet, so this answers none and callers read live and store nothing.
std::optional<std::filesystem::path> rows_root(const std::filesystem::path& cwd);

/// {"row": document} when the row file exists and holds an object and, with an
/// age limit, its "ts" is a positive time younger than the limit; {"row": null}
/// otherwise.
Json read_row(const std::filesystem::path& root, std::string_view slug, std::string_view kind,
              std::optional<std::int64_t> pr, std::optional<double> max_age_secs, double now_secs);

/// Stores `doc` (an object) with a "ts" stamp through a temporary file and a
/// rename, creating the directory; whether it was stored.
bool write_row(const std::filesystem::path& root, std::string_view slug, std::string_view kind,
               std::optional<std::int64_t> pr, const Json& doc, double now_secs);

}  // namespace jiv::gh_cache
