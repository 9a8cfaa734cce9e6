#pragma once
// Who holds or waits at the cargo admission doors right now, for the operator:
// the compile slots the load allows, the queue of each lane, and one row per
// cargo process.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jiv::cargo_builds {

/// "test", "check", "build" or "unknown" for a cargo command line.
std::string cargo_kind(std::string_view command_line);

/// The node id and the session id recorded in the checkout's target-state.md.
std::pair<std::optional<std::string>, std::optional<std::string>> manifest_ids(
    const std::optional<std::filesystem::path>& checkout);

/// "1h02m", "2m05s" or "59s".
std::string duration_cell(std::uint64_t secs);

/// The view for the arguments after `builds`; 0, or 2 for a usage error.
int run(const std::vector<std::string>& args);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jiv::cargo_builds
