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

/// The done and status callbacks of the agent `name` on thread `thread_id`;
/// the next inside-leg report it writes carries `next_seq`.
ThreadCallbacks thread_callbacks(const daemon::Ctx& ctx, const std::string& name, const std::string& thread_id,
                                 uint64_t next_seq);

}  // namespace jiv::lane_ask::internal
