#include "registry/ledger/ledger_axes.h"

namespace jiv::ledger_axes {

Result<std::pair<std::int64_t, std::int64_t>, std::string> harvest_sessions(
    const std::filesystem::path&, const std::map<std::string, json_text::Json>&, bool) {
  return std::pair<std::int64_t, std::int64_t>{0, 0};
}

Result<void, std::string> ledger_backstop_core(const std::vector<json_text::Json>&, const json_text::Json&) {
  return Err(std::string("the ship ledger is not built into this jiv-agents yet"));
}

}  // namespace jiv::ledger_axes
