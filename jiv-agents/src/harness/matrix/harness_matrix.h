#pragma once
// The client of the `harness-matrix` verb.

#include <string>
#include <vector>

namespace jiv::harness_matrix {

/// The `harness-matrix` verb over the words after it; returns its exit status.
/// Until the matrix documents are rendered it answers their "not built" refusal.
int run_client(const std::vector<std::string>& args);

}  // namespace jiv::harness_matrix
