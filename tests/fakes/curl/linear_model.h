#pragma once
// The curl stand-in's Linear mode: with a model in <fake_dir>/linear.json, a
// GraphQL POST as the linear tracker sends it is answered as Linear would.

#include <optional>
#include <string>
#include <vector>

namespace jiv::fakes::linear {

/// The exit status of a Linear POST answered from the model (its answer
/// printed), or none when no model is seeded or `args` is not such a POST.
std::optional<int> answer(const std::vector<std::string>& args);

}  // namespace jiv::fakes::linear
