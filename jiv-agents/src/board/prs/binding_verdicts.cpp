#include "board/prs/binding_verdicts.h"

namespace jiv::org_board::prs {

std::vector<PrVerdict> pr_binding_verdicts(const std::vector<json_text::Json>&, const std::vector<json_text::Json>&) {
  return {};
}

}  // namespace jiv::org_board::prs
