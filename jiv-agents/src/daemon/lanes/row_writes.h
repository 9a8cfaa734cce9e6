#pragma once
// The registry writes that follow a thread agent's turns, made behind the turn
// by one writer per registry: writes queued while a transaction runs go
// together into the next one, in the order they were queued, so a turn's
// reports and its return to live cost one registry transaction, not one each.

#include <chrono>
#include <filesystem>
#include <functional>

#include "registry/row/registry_doc.h"

namespace jiv::lanes::row_writes {

/// One queued write: the change made inside the update transaction, and what
/// follows once the transaction has committed (true) or failed (false).
struct Write {
  std::function<void(state::Registry&)> change;
  std::function<void(bool committed)> after;
};

/// Queues a write for `registry` and returns at once. A change that throws
/// fails alone: the writes queued with it are made again without it.
void enqueue(const std::filesystem::path& registry, Write write);

/// Waits until every queued write has been made and followed, at most `limit`;
/// true when none is left.
bool drain(std::chrono::milliseconds limit);

}  // namespace jiv::lanes::row_writes
