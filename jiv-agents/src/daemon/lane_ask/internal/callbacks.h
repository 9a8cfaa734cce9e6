#pragma once
// The turn callbacks a resumed thread's actor reports through.

#include <cstdint>
#include <string>

#include "daemon/context/context.h"
#include "daemon/lanes/codex_thread_actor.h"

namespace jiv::lane_ask::internal {

struct ThreadCallbacks {
  lanes::OnDone on_done;
  lanes::OnStatus on_status;
};

}  // namespace jiv::lane_ask::internal
