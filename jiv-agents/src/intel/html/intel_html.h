#pragma once
// `intel --render <report.md>`: the intel report as one standalone HTML page.
// The page carries no script, no image file and nothing fetched: the figures
// are inline SVG and the report's text is scrubbed as it is rendered.

#include <iosfwd>
#include <string>
#include <vector>

namespace jiv::intel_html {

/// Takes the intel verb's whole argument list (it holds `--render`); returns the exit code.
int run_render(const std::vector<std::string>& args);
/// The same, writing to the given streams.
int run_render_to(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace jiv::intel_html
