#pragma once
// Where the control plane's rows are journaled: the agents home's journal and
// the one in the directory above it, where a project's rows may land.

#include <filesystem>
#include <vector>

namespace jiv::paths {
class AgentsHome;
}

namespace jiv::tick_ledger {

/// `events.jsonl` in the agents home, then in its parent directory (the home
/// itself when it has none; then the one path is given once).
std::vector<std::filesystem::path> journals(const paths::AgentsHome& home);

}  // namespace jiv::tick_ledger
