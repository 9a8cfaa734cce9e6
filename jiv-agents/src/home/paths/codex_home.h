#pragma once
// Where Codex keeps its sessions, its app-server daemon and its control socket.
// Every reader of the Codex home goes through this one rule, so a spawn, a
// delivery and a receipt never look in two places.

#include <filesystem>
#include <optional>

namespace jiv::paths {

/// `CODEX_HOME` when set, valid UTF-8 and not empty (an empty value counts as
/// unset); else `.codex` under `HOME`; else nothing.
std::optional<std::filesystem::path> codex_home();

}  // namespace jiv::paths
