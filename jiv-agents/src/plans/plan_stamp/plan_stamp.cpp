#include "plans/plan_stamp/plan_stamp.h"

namespace jiv::plan_doc::stamp {

CmdResult cmd_stamp(const std::filesystem::path&, std::string_view, const std::vector<std::string>&,
                    std::optional<std::uint64_t>, bool, const std::optional<std::filesystem::path>&) {
  return {1, "plan stamping is not built into this jiv-agents yet; the plan was not stamped"};
}

CmdResult cmd_graduate(const std::filesystem::path&, bool, const std::optional<std::filesystem::path>&) {
  return {1, "plan graduation is not built into this jiv-agents yet; the plan was not graduated"};
}

}  // namespace jiv::plan_doc::stamp
