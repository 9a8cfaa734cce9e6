#pragma once
// The backlog verbs this program does not serve natively are handed to the front
// end, `jiv-py`, by replacing this process with it: one exec, no child, the
// standard streams, working directory and environment passed through unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::forward {

/// Runs `jiv-py backlog <verb> <args...>` in place of this process. Returns 2,
/// after printing the failure, only when the program cannot be executed.
int forward_to_python(std::string_view verb, const std::vector<std::string>& args);

/// Replaces this process with `jiv-py` (as `scrape::jiv_py` finds it) running
/// `argv` (the words after the program name). A found path is executed as named;
/// only the bare name is looked up on PATH. Returns only when the exec fails,
/// after printing the two-line failure on stderr.
void exec_python(const std::vector<std::string>& argv);

}  // namespace jiv::backlog::forward
