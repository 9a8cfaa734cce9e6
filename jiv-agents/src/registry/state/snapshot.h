#pragma once
// Plain-file copies of the registry beside the registry path, throttled and
// rotated, and the atomic JSON state-file writer.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "registry/row/registry_doc.h"

namespace jiv::state::inline store {

/// Keeps a compact copy of `document` as registry-snapshots/registry.json.{stamp}
/// beside the registry path: only for a non-empty rows array, at most one per 600 s
/// unless the document shrank to a tenth of the newest copy, then rotated to ten.
/// Never fails.
void snapshot_registry(const std::filesystem::path& registry, const json_text::Json& document);

/// As `snapshot_registry`, given the compact text of a document known to hold rows.
void snapshot_registry_text(const std::filesystem::path& registry, const std::string& text);

/// As above, given the text's size, with the text made only when a copy is written.
void snapshot_registry_text(const std::filesystem::path& registry, size_t size,
                            const std::function<std::string()>& text);

/// As above, given a size the text has at least: the exact size is asked for
/// only when that bound leaves open whether the copy is throttled.
void snapshot_registry_text(const std::filesystem::path& registry, size_t size_at_least,
                            const std::function<size_t()>& size, const std::function<std::string()>& text);

/// How many times this process listed a snapshots directory to find its newest
/// copy. A write whose copy is throttled lists it only when the directory or its
/// newest copy changed since the last listing.
size_t snapshot_directory_listings();

/// Writes `value` as pretty JSON (two-space indent, no trailing newline) to
/// `target` atomically: a private temporary file unique to this write, synced and
/// renamed over the target. Errors are "state io error: {}" / "state json error: {}".
Result<void, StateError> write_json_atomic(const std::filesystem::path& target, const json_text::Json& value);

/// The lock file beside a file: the path with ".lock" appended.
std::filesystem::path lock_path(const std::filesystem::path& path);

}  // namespace jiv::state::inline store
