#include "registry/ledger/internal/process_state.h"

#include <mutex>

#include "registry/ledger/ledger_store.h"

namespace jiv::ledger_axes::internal {

namespace {

std::mutex g_mu;
std::optional<std::string> g_path;

}  // namespace

std::string lock_path() {
  std::lock_guard<std::mutex> hold(g_mu);
  return g_path.value_or(kLedgerLockPath);
}

void set_lock_path(std::optional<std::string> path) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_path = std::move(path);
}

}  // namespace jiv::ledger_axes::internal
