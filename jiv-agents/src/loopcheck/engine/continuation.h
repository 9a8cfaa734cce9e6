#pragma once
// The continuation of a block decision in the verb form of the asking harness.

#include <string>
#include <utility>
#include <vector>

namespace jiv::loopcheck::session_binding {

/// The output unchanged, except that a "/target --resume" continuation becomes
/// the `pi` harness's own form when `--harness` is "pi".
std::pair<int, std::string> render_continuation_for_harness(const std::vector<std::string>& words,
                                                            std::pair<int, std::string> output);

}  // namespace jiv::loopcheck::session_binding
