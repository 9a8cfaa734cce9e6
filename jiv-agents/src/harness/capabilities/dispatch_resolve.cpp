#include "harness/capabilities/dispatch_resolve.h"

namespace jiv::dispatch_resolve {

bool thread_seatable(const harness_capabilities::HarnessContract& contract, std::string_view harness) {
  auto row = contract.capabilities(harness);
  if (!row) return false;  // a name without a row is simply not seatable
  auto it = row->get().features.find("spawn");
  return it != row->get().features.end() && it->second.state == "native";
}

}  // namespace jiv::dispatch_resolve
