#pragma once
// `jiv agents history <target> --graph G --ledger L --events E --agents-home H
// [--repo-slug O/R]`: every record's cards for one target, written at once.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jiv::agents_history {

/// The words after "agents history" when the front door hands the line here:
/// at least three words, "agents" "history" first, and "--graph" among the rest.
std::optional<std::vector<std::string>> classify(std::span<const std::string> args);

/// The exit status: 0 printed, 1 nothing found or output failed, 2 usage.
int run(std::span<const std::string> args);

}  // namespace jiv::agents_history
