/*
 * Lets the share code set up the graph store and lock a file through a constant table of two
 * function pointers.
 */
#include "graph/store/share_access.h"

#include <chrono>
#include <filesystem>
#include <memory>

#include "graph/share/backlog_share_sync.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_store.h"

namespace jiv::graph_store {

namespace {

namespace fs = std::filesystem;

// Opening is the whole effect; the connection closes on return, and a failed open is passed on.
Result<void, backlog::DbError> set_up(const fs::path& graph_path) {
  JIV_ASSIGN_OR_RETURN(store_conn::Conn opened, backlog::open(graph_path));
  return {};
}

Result<std::shared_ptr<void>, backlog::DbError> lock(const fs::path& lock_file, std::chrono::nanoseconds deadline) {
  auto held = BoundedLock::acquire(lock_file, deadline);
  if (!held) return Err(backlog::DbError::failure(held.error().message()));
  // The shared_ptr<void> still destroys a BoundedLock, so the lock lives until the last copy is
  // dropped.
  return std::shared_ptr<void>(std::make_shared<BoundedLock>(std::move(*held)));
}

constexpr backlog_share::StoreAccess kAccess{&set_up, &lock};

}  // namespace

const backlog_share::StoreAccess& share_access() { return kAccess; }

}  // namespace jiv::graph_store
