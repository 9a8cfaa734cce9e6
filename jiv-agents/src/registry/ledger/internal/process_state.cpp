#include "registry/ledger/internal/process_state.h"

#include <mutex>

#include "os/env/env.h"
#include "registry/ledger/ledger_store.h"

namespace jiv::ledger_axes::internal {

namespace {

std::mutex g_mu;
std::optional<std::string> g_path;

}  // namespace

std::string lock_path() {
  std::lock_guard<std::mutex> hold(g_mu);
  if (g_path) return *g_path;
  // A test run's programs take the lock inside the test's own tree, not the machine's.
  if (auto p = env::operator_switch("JIV_TEST_LEDGER_LOCK"); p && !p->empty()) return *p;
  return kLedgerLockPath;
}

void set_lock_path(std::optional<std::string> path) {
  std::lock_guard<std::mutex> hold(g_mu);
  g_path = std::move(path);
}

}  // namespace jiv::ledger_axes::internal
