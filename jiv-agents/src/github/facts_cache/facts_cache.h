#pragma once
// Facts read from GitHub, kept as one small JSON row per repository (and pull
// request) and kind, stamped with the time of the write, so a reader that finds
// a row young enough for its purpose does not ask GitHub again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::gh_cache {

using json_text::Json;

/// JIV_GH_FACTS_DIR when set and not empty, else "cache/gh-facts" under the
/// state root of `cwd`; none when neither names a place (the cache is off).
std::optional<std::filesystem::path> rows_root(const std::filesystem::path& cwd);

/// `<root>/<kind>/<safe slug>[-pr<n>].json`; none for an empty kind or safe
/// slug, or a kind holding ".." or "/".
std::optional<std::filesystem::path> row_path(const std::filesystem::path& root, std::string_view kind,
                                              std::string_view slug, std::optional<std::int64_t> pr);

/// {"row": document} when the row file holds an object and, with an age limit,
/// its "ts" is a positive number younger than the limit; {"row": null} otherwise.
Json read_row(const std::filesystem::path& root, std::string_view slug, std::string_view kind,
              std::optional<std::int64_t> pr, std::optional<double> max_age_secs, double now_secs);

/// Stores `doc` (an object) with "ts" set to `now_secs` (in its place when the
/// row has one, else last) through a temporary file of this writer and a rename;
/// whether it was stored.
bool write_row(const std::filesystem::path& root, std::string_view slug, std::string_view kind,
               std::optional<std::int64_t> pr, const Json& doc, double now_secs);

/// Seconds since the epoch with a fraction; 0 before it.
double now_secs();

/// The `gh-cache` verb: one JSON request on stdin, one answer; the exit code.
int run();

}  // namespace jiv::gh_cache
