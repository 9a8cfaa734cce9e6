#pragma once
// The managed cargo build directories: which bases hold the build output of a
// checkout, how cargo is pointed at this system's base and asked where a
// manifest builds, what a base holds, which registered tree owns a build
// directory and which sessions and nodes hold that tree, and the report line of
// one build directory.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fleet/build_dirs/guarded_remove.h"

namespace jiv::state {
struct RegistryEntry;
}

namespace jiv::cargo_build_dirs {

/// A configured path with a leading `~` component replaced by HOME (when HOME is
/// set); anything else, `~user` included, as written.
std::filesystem::path expand_home(std::string_view text);

/// This system's base first, then the checkout's own cargo base when its first
/// manifest resolves into a "{shard}/{hash}" directory three or more levels below
/// the root that is neither HOME, this system's base, nor inside a registered tree.
std::vector<std::filesystem::path> managed_bases(const std::filesystem::path& checkout,
                                                 const std::vector<std::filesystem::path>& trees);

/// Sets CARGO_BUILD_BUILD_DIR to "{base of dir}/{workspace-path-hash}" when it is
/// not set (an empty value counts as set), so cargo children build under the base.
/// Changes the environment: only before any thread is started.
void fill_build_dir_env(const std::filesystem::path& dir);

/// What cargo says of one manifest.
struct Resolved {
  std::filesystem::path build_dir;
  std::optional<std::filesystem::path> target_dir;
  std::vector<std::string> packages;
};

/// `cargo metadata --format-version 1 --no-deps --manifest-path <manifest>`, with
/// CARGO_BUILD_BUILD_DIR pointed under `base`, or removed without one; every
/// failure (no cargo, a failed or timed-out run, no "build_directory") is the
/// manifest path alone.
std::variant<Resolved, std::string> resolve(const std::filesystem::path& manifest,
                                            const std::optional<std::filesystem::path>& base);

/// The regular files `crates/<name>/Cargo.toml` of `tree`, sorted; empty when none.
std::vector<std::filesystem::path> workspace_manifests(const std::filesystem::path& tree);

/// What cargo says of a whole tree.
struct TreeAnswer {
  std::vector<std::filesystem::path> dirs;  ///< path order, once each
  std::vector<std::string> packages;        ///< text order, once each
};

/// Each manifest resolved under `base` and under cargo's own setting; the first
/// resolution's error fails the answer.
std::variant<TreeAnswer, std::string> answer_tree(const std::filesystem::path& tree, const std::filesystem::path& base);

/// What a base holds.
struct Inventory {
  std::vector<std::filesystem::path> dirs;          ///< build directories, path order
  std::vector<std::filesystem::path> empty_shards;  ///< empty or unreadable shards, in reading order
};

/// The build directories of `base`: "{two hex digits}/{name}" directories holding
/// a regular CACHEDIR.TAG, links never taken for directories.
Inventory inventory(const std::filesystem::path& base);

/// The build directories of `tree` under the base of its repository and cargo's own.
std::variant<std::set<std::filesystem::path>, std::string> list_for(const std::filesystem::path& tree);

/// The canonical form of `p`, or `p` itself when it has none.
std::filesystem::path phys(const std::filesystem::path& p);

/// True when the canonical `p` lies under the canonical form of one of `bases`.
bool under_any(const std::filesystem::path& p, const std::vector<std::filesystem::path>& bases);

/// The longest of `trees` (a later one on a tie) that the canonical `p` lies in.
std::optional<std::filesystem::path> owning_tree(const std::filesystem::path& p,
                                                 const std::vector<std::filesystem::path>& trees);

/// Who holds one registered tree.
struct Holders {
  std::set<std::string> nodes;
  std::set<std::string> sessions;
};
using HoldersMap = std::map<std::filesystem::path, Holders>;

/// The registry rows joined to the canonical trees that own their working
/// directories: every node, and the names of the rows that have not ended.
HoldersMap session_join(const std::vector<std::filesystem::path>& trees, const std::vector<state::RegistryEntry>& rows);

/// The members joined with ",", or "none".
std::string joined_or_none(const std::set<std::string>& items);

/// One build directory found in a managed base.
struct Row {
  std::filesystem::path path;
  std::optional<std::filesystem::path> tree;
  QuietAge quiet;
  std::uint64_t bytes = 0;
  bool under_jiv_base = false;
  bool package_fingerprint = false;
};

/// "cargo-build-dir {verdict} lane={lane} bytes=… quiet_h=… owner=… node=… session=… path=…".
std::string row_line(std::string_view verdict, std::string_view lane, const Row& row, const HoldersMap* holders);

}  // namespace jiv::cargo_build_dirs
