#pragma once
// `intel --render <report.md>`: the report page. The page is not built; the
// entry refuses.

#include <string>
#include <vector>

namespace jiv::intel_html {

/// Takes the intel verb's whole argument list (it holds `--render`); returns the exit code.
int run_render(const std::vector<std::string>& args);

}  // namespace jiv::intel_html
