#include "daemon/context/internal/process_state.h"

namespace jiv::daemon::context_internal {

revision_cache::RevisionCache<CacheKey, Cached>& registry_cache() {
  static revision_cache::RevisionCache<CacheKey, Cached> cache;
  return cache;
}

// Each is made on first use: a thread-local object sits in every thread's
// stack, and most threads (a terminal's reader among them) never use these.

store_conn::KeptConns& load_conn() {
  thread_local std::unique_ptr<store_conn::KeptConns> kept;
  if (!kept) kept = std::make_unique<store_conn::KeptConns>();
  return *kept;
}

store_conn::KeptConns& quick_conn() {
  thread_local std::unique_ptr<store_conn::KeptConns> kept;
  if (!kept) kept = std::make_unique<store_conn::KeptConns>();
  return *kept;
}

QuickConfirm& quick_confirm() {
  thread_local std::unique_ptr<QuickConfirm> confirm;
  if (!confirm) confirm = std::make_unique<QuickConfirm>();
  return *confirm;
}

}  // namespace jiv::daemon::context_internal
