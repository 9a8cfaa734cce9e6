#pragma once
// Rewrites stored data from the retired role vocabulary into today's words.

#include <string>

#include "base/result/result.h"
#include "journal/event_store/schema.h"
#include "store/store_conn/store_conn.h"

namespace jiv::role_migration {

/// Brings an event store's rows into the current role vocabulary, once per
/// store. Called by the event store's set-up on every open for writing.
Result<void, event_store::StoreError> upgrade_event_store(store_conn::Conn& c);

}  // namespace jiv::role_migration
