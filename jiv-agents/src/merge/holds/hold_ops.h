#pragma once
// The merge hold operations of the authorized-merge door ("hold-..."). Merge
// holds are not built yet: every operation answers that, and nothing is held
// or released through it.

#include <string>
#include <string_view>

namespace jiv::merge_hold {

/// One JSON text: the error that merge holds are not built.
std::string run(std::string_view op, std::string_view payload);

}  // namespace jiv::merge_hold
