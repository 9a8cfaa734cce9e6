#pragma once
// Process-wide state of the claim store, all in one place.

#include <atomic>

#include "claims/store/takeover.h"

namespace jiv::claims::internal {

/// The takeover rule the program's entry set; null until then.
std::atomic<TakeoverHook>& takeover_hook();

}  // namespace jiv::claims::internal
