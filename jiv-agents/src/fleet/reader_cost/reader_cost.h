#pragma once
// `intel --readers`: the CPU seconds reader processes cost over a window. The
// sampler is not built; the entry refuses.

#include <string>
#include <vector>

namespace jiv::reader_cost {

/// Takes the intel verb's whole argument list (it holds `--readers`); returns the exit code.
int run(const std::vector<std::string>& args);

}  // namespace jiv::reader_cost
