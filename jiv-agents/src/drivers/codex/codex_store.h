#pragma once
// Codex's own session store: the Codex home and the rollout files under its
// `sessions` tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gc/inventory/harness_store_index.h"

namespace jiv::codex_store {

/// One rollout file of the sessions tree.
struct CodexSessionFile {
  std::filesystem::path path;
  std::string session_id;  ///< the trailing UUID of the file stem, else the whole stem
  uint64_t modified = 0;   ///< whole seconds since the epoch
  uint64_t size = 0;
};

/// The session id a rollout file's stem carries (the transcript readers' rule:
/// its last 36 bytes when they hold exactly four hyphens, else the stem itself).
std::string rollout_session_id(std::string_view stem);

/// Every non-directory entry under the sessions directory `root`, at most five
/// levels down (links not followed), in reading order. A folder that cannot be
/// read is passed over alone: one bad date folder must not hide every other
/// rollout from the readers of sessions. (The GC sweep, which must not act on a
/// partial listing, walks with `gc_inventory::index_tree` instead.)
gc_inventory::StoreListing sessions_tree(const std::filesystem::path& root);

/// `CODEX_HOME` when set, valid UTF-8 and not empty; else `.codex` under `HOME`; else nothing.
std::optional<std::filesystem::path> codex_home();

/// The rollout files ("rollout-…", at most five levels down) of `sessions` (else
/// the Codex home's `sessions`), newest first, stable; `max_age_days` 0 keeps all.
/// Unreadable folders are left out; no Codex home gives an empty list.
std::vector<CodexSessionFile> codex_sessions(const std::optional<std::filesystem::path>& sessions,
                                             uint64_t max_age_days);

/// The rollout file Codex wrote for `session_id` under `home`'s `sessions` (else
/// the Codex home's), the newest when several carry it; none for an empty id.
std::optional<std::filesystem::path> codex_rollout_path(const std::optional<std::filesystem::path>& home,
                                                        const std::string& session_id);

/// A session's rollout with the names of the files beside it, as its folder was
/// read to find it.
struct CodexRollout {
  std::filesystem::path path;
  std::vector<std::string> folder_names;
};

/// `codex_rollout_path` with the names of the found rollout's folder: a caller
/// that goes on to judge the folder's files need not read it a second time.
std::optional<CodexRollout> codex_rollout_in_folder(const std::optional<std::filesystem::path>& home,
                                                    const std::string& session_id);

}  // namespace jiv::codex_store
