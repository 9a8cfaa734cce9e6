#pragma once
// The board document kept for the whole client process: a board opened again,
// or the bell, shows the last good document at once instead of an empty
// screen while a fresh gather runs. Copied in and out under its one lock.

#include <memory>
#include <mutex>

#include "mux/messages/model.h"

namespace jiv::messages_model::internal {

struct Cache {
  std::mutex mu;
  std::shared_ptr<const Json> board;
};

/// The process's one cache, created empty on first use.
Cache& cache();

}  // namespace jiv::messages_model::internal
