#pragma once
// Backlog dispatch resolution: which harnesses a thread substrate can seat.

#include <string_view>

#include "harness/capabilities/harness_capabilities.h"

namespace jiv::dispatch_resolve {

/// True only when the contract's row of exactly that name claims `spawn` "native".
bool thread_seatable(const harness_capabilities::HarnessContract& contract, std::string_view harness);

}  // namespace jiv::dispatch_resolve
