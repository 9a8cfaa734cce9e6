#include "graph/writes/internal/let_go.h"

#include <memory>
#include <system_error>
#include <thread>

namespace jiv::backlog::writes_internal {

namespace {

// Below this many rows a thread's start costs more than the freeing it saves.
constexpr size_t kWorthAThread = 1000;

}  // namespace

void let_go(graph_store::Rows&& rows) {
  if (rows.size() < kWorthAThread) {
    graph_store::Rows().swap(rows);
    return;
  }
  auto held = std::make_unique<graph_store::Rows>(std::move(rows));
  try {
    std::thread([held = std::move(held)]() mutable { held.reset(); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the task that held the rows has freed them here.
  }
}

}  // namespace jiv::backlog::writes_internal
