#pragma once
// The tolerant walk of the sessions tree with its directory lister handed in, so
// that a folder which fails to list can be staged without a permission the test
// user may lack.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/codex/codex_store.h"
#include "gc/inventory/harness_store_index.h"

namespace jiv::codex_store::internal {

/// One listed entry: its path and whether it is a directory (links not followed).
using Listed = std::vector<std::pair<std::filesystem::path, bool>>;
/// The entries of a directory in reading order; none when it cannot be listed.
using Lister = std::function<std::optional<Listed>(const std::filesystem::path&)>;

/// The lister over the file system.
std::optional<Listed> list_directory(const std::filesystem::path& dir);

/// `list_directory` keeping only the files whose names `keep` takes (every
/// folder is kept): a path is made for those alone.
std::optional<Listed> list_directory_if(const std::filesystem::path& dir,
                                        const std::function<bool(std::string_view)>& keep);

/// The walk of `sessions_tree` over `list`.
gc_inventory::StoreListing walk_tree(const std::filesystem::path& root, const Lister& list);

/// The rollout files among `entries`, newest first, as `codex_sessions` gives them.
std::vector<CodexSessionFile> rollout_files(const gc_inventory::StoreListing& entries, uint64_t max_age_days);

}  // namespace jiv::codex_store::internal
