#pragma once
// Process-wide state of the event emitter, all in one place.

#include <atomic>

#include "journal/events/events.h"

namespace jiv::events::internal {

/// The birth recorder the program's entry set; null until then.
std::atomic<BirthRecorder>& birth_recorder();

}  // namespace jiv::events::internal
