#pragma once
// Finding a registry row's transcripts in its harness's own store: Claude's
// projects stores (the home's and each isolated account's) and Codex's sessions
// tree. An index lists each store once, on its first lookup, and answers every
// later lookup from that listing; a new index lists anew.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::gc_inventory {

/// True when `text` is five "-" groups of 8, 4, 4, 4 and 12 ASCII hex digits
/// (either case), nothing before, after or between them.
bool is_uuid_like(std::string_view text);

/// One entry of a store listing.
struct StoreEntry {
  std::string name;            ///< the final path component, invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;  ///< the listed directory joined with the name
};

/// Entries in directory reading order, a subdirectory's entries where it was met.
using StoreListing = std::vector<StoreEntry>;

/// Every non-directory entry under `dir`, descending at most five levels below
/// depth 0 (links are not followed); none when any directory or entry of the
/// tree cannot be read.
std::optional<StoreListing> index_tree(const std::filesystem::path& dir, int depth);

/// The regular files inside each project directory of a Claude projects
/// directory (nothing else); none when the store cannot be listed.
std::optional<StoreListing> index_claude_store(const std::filesystem::path& projects);

/// One harness's listing as an index holds it.
struct StoreIndexState {
  enum class Kind { not_built, unavailable, built } kind = Kind::not_built;
  StoreListing listing;  ///< the entries of a built index
};

/// The stores of Claude and Codex, listed on first use for the life of one pass.
struct HarnessStoreIndex {
  std::optional<std::filesystem::path> claude_root;  ///< the Claude projects directory instead of the default
  std::optional<std::filesystem::path> codex_root;   ///< the Codex sessions directory instead of the default
  StoreIndexState claude_index;
  StoreIndexState codex_index;
  bool skip_isolated_accounts = false;  ///< leave the isolated accounts' stores out of Claude's roots

  /// The store directory of "claude" or "codex": the root field when set, else
  /// derived from HOME (Codex: its home's `sessions`); none for another harness or without HOME.
  std::optional<std::filesystem::path> root(std::string_view harness) const;

  /// The paths of the row's transcripts in its harness's store, in listing order
  /// (possibly none); nothing when no answer can be given for the row.
  std::optional<std::vector<std::filesystem::path>> matches(const state::RegistryEntry& row);
};

}  // namespace jiv::gc_inventory
