/*
 * Answers `intel --render` by ignoring its arguments and returning the pending-feature refusal's
 * code.
 */
#include "intel/html/intel_html.h"

#include "cli/pending/pending.h"

namespace jiv::intel_html {

int run_render(const std::vector<std::string>&) {
  return entry::refuse_pending("intel --render", "the intel report page");
}

}  // namespace jiv::intel_html
