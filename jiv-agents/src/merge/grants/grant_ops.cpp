#include "merge/grants/grant_ops.h"

namespace jiv::merge_grant {

std::string run_op(std::string_view, const std::string&) {
  return R"({"state":"unknown","reason":"merge grants are not built into this jiv-agents yet","node_id":null,)"
         R"("claim_state":null})";
}

}  // namespace jiv::merge_grant
