#pragma once
// The backlog's own settings: the state directory and graph path, the node-id
// prefix and hex width, the dispatch verb lists and project roots. Stateless:
// every call reads the environment and the candidate files afresh, and a key is
// taken whole from the first file that supplies it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/model/model.h"

namespace jiv::backlog::settings {

/// The ordered candidate files: the project's own, then `JIV_CONFIG`'s, then the global ones.
std::vector<std::filesystem::path> candidates();
/// `read_flat` of every candidate, in order (missing files read as empty objects).
std::vector<model::Json> config_candidates();
/// One file as one JSON value: TOML for a ".toml" extension, else YAML (which also reads JSON).
/// A missing or unreadable file gives an empty object, a malformed one null.
model::Json read_flat(const std::filesystem::path& path);
/// The backlog state directory. A repository's own `.jiv` files cannot move it:
/// it comes from `JIV_STATE_DIR`, the `JIV_CONFIG` file, the files beside it or
/// the global files, else `$HOME/.jiv`; nothing without `HOME`.
std::optional<std::filesystem::path> state_dir();
/// The graph anchor under the state directory (`<state>/db/graph.json` in the standard layout).
std::filesystem::path graph_path();
/// A leading "~/" expanded with `$HOME`.
std::filesystem::path expand_home(std::string_view text);
/// The configured node-id prefix, "ab-" by default.
std::string node_id_prefix();
/// The configured hex width of minted node ids, 8 by default; widths outside
/// what the node-id check accepts (4 to 8) are skipped.
std::uint64_t node_id_hex_width();
/// The allowed dispatch verbs and the registry verb names, from the first candidate that exists.
std::pair<std::vector<std::string>, std::vector<std::string>> dispatch_verbs_from_config();
/// The root directory of a named project.
std::optional<std::string> project_root(std::string_view name);
/// The active work tracker: `JIV_TRACKER_BACKEND` exactly as set (untrimmed) when
/// it is set, valid UTF-8 and not blank, else "graph". Every gate on the backend
/// reads this one rule.
std::string tracker_backend();

}  // namespace jiv::backlog::settings
