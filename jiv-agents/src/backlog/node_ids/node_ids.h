#pragma once
// A backlog node's id is the configured prefix and a run of random lower-case
// hex digits, and is never reused: each candidate is checked against the graph's
// ids, the legacy archive's, the id tombstones (every id ever minted under the
// state directory) and the ids plan documents claim, and a minted id joins the
// tombstones at once, even when the filing that asked for it fails later.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::backlog::node_ids {

/// The tombstone file's name in the state directory, and its lock's.
inline constexpr std::string_view kTombstones = "id-tombstones.json";
inline constexpr std::string_view kTombstonesLock = "id-tombstones.json.lock";

/// A prefix that does not end in "-" gets one.
std::string normalize_prefix(std::string_view prefix);

/// The ids of `id-tombstones.json` in `state_dir`: a missing, unreadable or
/// malformed file, or one that is not a list, is empty; non-text items are skipped.
std::set<std::string> load_id_tombstones_in(const std::filesystem::path& state_dir);

/// The text `id`s of the `entries` of `graph-archive.json` in `state_dir`; empty
/// when the file is missing, unreadable or has no list of entries.
std::set<std::string> archive_ids_in(const std::filesystem::path& state_dir);

/// The ids a plan document's front matter claims (`node: X`, `claims: [a, "b"]`);
/// none without front matter.
std::set<std::string> claimed_ids_of(std::string_view document);

/// The ids claimed by the `.md` documents directly in `plans_dir`, each read as a
/// regular file of at most 4 MiB; a document that cannot be read contributes none.
std::set<std::string> plan_claimed_ids_in(const std::filesystem::path& plans_dir);

/// Draws random bytes: 0, or the errno that stopped the draw.
using Draw = std::function<int(void*, std::size_t)>;
/// Replaces the tombstone file with its new bytes; an error text when it could not.
using Replace = std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view)>;

/// Where one mint looks and how it draws.
struct MintPlaces {
  std::string prefix;       ///< normalised here
  std::uint64_t width = 8;  ///< hex digits; at most 16 are drawn
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::filesystem::path> plans_dir;
  Draw draw;        ///< the kernel's source when empty
  Replace replace;  ///< the atomic replacement when empty
};

/// A new id against `existing` (the graph's ids) and the sources of `at`,
/// registered in the tombstones before it is returned; errors are
/// "mint entropy failed: {error}" and "node-ID space near exhaustion after 64 mint attempts".
Result<std::string, std::string> mint_node_id_in(const std::set<std::string>& existing, const MintPlaces& at);

/// `mint_node_id_in` with the configured prefix, width and state directory and
/// the plans directory of the current working directory.
Result<std::string, std::string> mint_node_id(const std::set<std::string>& existing);

/// Adds `id` to the tombstones in `state_dir` under their lock, re-reading the
/// file inside it and replacing it whole (never in place). A failure keeps the old
/// file and prints one warning line; it never fails the mint.
void register_tombstone(const std::filesystem::path& state_dir, const std::string& id, const Replace& replace = {});

}  // namespace jiv::backlog::node_ids
