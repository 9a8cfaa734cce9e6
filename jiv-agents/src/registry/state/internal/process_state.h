#pragma once
// Process-wide state of the registry state area, all in one place.

#include "store/store_conn/kept_conn.h"

namespace jiv::state::internal {

/// This thread's connection between two registry reads or writes: opening a
/// store costs more than a small write itself (the file set-up, a cold page
/// cache, and the directory sync of the first commit on a new connection). It is
/// served again only while the store file is untouched since.
store_conn::KeptConns& kept_conn();

}  // namespace jiv::state::internal
