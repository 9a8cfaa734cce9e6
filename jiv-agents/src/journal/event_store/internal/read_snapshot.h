#pragma once
// Several reads of one store over one snapshot: the caller begins the read
// transaction, and the guard ends it however the reading returns (a read
// transaction holds the snapshot, and the WAL cannot be checkpointed past it,
// until it ends).

#include "store/store_conn/store_conn.h"

namespace jiv::event_store::internal {

struct EndRead {
  explicit EndRead(store_conn::Conn& conn) : c(conn) {}
  EndRead(const EndRead&) = delete;
  EndRead& operator=(const EndRead&) = delete;
  ~EndRead() {
    if (!c.autocommit()) (void)c.exec("COMMIT");
  }
  store_conn::Conn& c;
};

}  // namespace jiv::event_store::internal
