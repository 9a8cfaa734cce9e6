#include "merge/holds/hold_ops.h"

namespace jiv::merge_hold {

std::string run(std::string_view, std::string_view) {
  return R"({"error":"merge holds are not built into this jiv-agents yet"})";
}

}  // namespace jiv::merge_hold
