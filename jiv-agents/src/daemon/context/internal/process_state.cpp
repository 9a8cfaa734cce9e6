#include "daemon/context/internal/process_state.h"

namespace jiv::daemon::context_internal {

revision_cache::RevisionCache<CacheKey, Cached>& registry_cache() {
  static revision_cache::RevisionCache<CacheKey, Cached> cache;
  return cache;
}

store_conn::KeptConns& load_conn() {
  thread_local store_conn::KeptConns kept;
  return kept;
}

store_conn::KeptConns& quick_conn() {
  thread_local store_conn::KeptConns kept;
  return kept;
}

QuickConfirm& quick_confirm() {
  thread_local QuickConfirm confirm;
  return confirm;
}

}  // namespace jiv::daemon::context_internal
