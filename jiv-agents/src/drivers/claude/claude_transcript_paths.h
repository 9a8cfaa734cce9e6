#pragma once
// Finding a Claude transcript by a session id or a prefix of one, across one or
// more stores laid out like Claude's projects directory.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result/result.h"

namespace jiv::claude_transcript_paths {

/// One transcript file of a store.
struct Hit {
  std::filesystem::path path;  ///< store / project / file
  std::string file_name;       ///< with its ".jsonl"
};

/// The "*.jsonl" files (no other "." in the stem) directly inside the store's project
/// directories, sorted by path.
std::vector<Hit> store_listing(const std::filesystem::path& store);

/// The transcript of `id` (a session id or a prefix of one): the first match when the id is
/// ambiguous across sessions; among copies of one session the newest conversational one.
std::optional<std::filesystem::path> choose_from(const std::vector<Hit>& hits, const std::string& id);

/// `choose_from` over the store's listing; none for an empty id.
std::optional<std::filesystem::path> resolve_transcript(const std::filesystem::path& store, const std::string& id);

/// Resolves a batch of ids to transcript paths (lossy UTF-8 text), listing the store once
/// and again for each id the first listing missed.
using Resolver =
    std::function<Result<std::map<std::string, std::string>, std::string>(const std::vector<std::string>&)>;

/// A resolver over `store`.
Resolver claude_transcript_paths(const std::filesystem::path& store);

}  // namespace jiv::claude_transcript_paths
