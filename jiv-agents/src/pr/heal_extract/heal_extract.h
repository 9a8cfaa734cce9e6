#pragma once
// Small readers of CI logs and check links that heal's findings and the PR
// status facts share. They run nothing and touch no file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::heal::extract {

/// The failed pytest node ids of a log ("FAILED a::b" lines), each once, in the
/// order of first appearance, with every leading "cli/" removed.
std::vector<std::string> pytest_nodeids(std::string_view log);

/// The failed cargo tests of a log ("test NAME ... FAILED" lines), in order,
/// repeats included.
std::vector<std::string> cargo_test_names(std::string_view log);

/// The workflow run id of a link to a run or one of its jobs.
std::optional<std::string> run_id(std::string_view link);

}  // namespace jiv::heal::extract
