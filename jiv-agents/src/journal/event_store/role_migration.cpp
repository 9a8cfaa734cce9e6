#include "journal/event_store/role_migration.h"

namespace jiv::role_migration {

Result<void, event_store::StoreError> upgrade_event_store(store_conn::Conn&) {
  // No store written by this build holds the retired vocabulary, so there is
  // nothing to migrate yet; the row rewriter and its marker arrive with the
  // vocabulary table. The marker's test then belongs in is_current_store, so
  // that opening a store already upgraded stays one probe.
  return {};
}

}  // namespace jiv::role_migration
