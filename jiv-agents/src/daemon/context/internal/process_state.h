#pragma once
// Process-wide state of the daemon's registry access, all in one place: the
// registry decoded at a store revision, shared by every request, and each
// thread's read connections and last confirmed quick look.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/revision_cache/revision_cache.h"
#include "registry/row/registry_doc.h"
#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::daemon::context_internal {

/// The registry a load was for and the store file it was read from: a store
/// replaced under the same name is another store.
struct CacheKey {
  std::filesystem::path registry;
  uint64_t db_inode = 0;
  bool operator==(const CacheKey&) const = default;
};
/// A decoded registry as the cache holds it.
struct Cached {
  std::filesystem::path db;
  std::shared_ptr<const state::Registry> doc;
  /// The store's reset warning at this revision: a hit serves it without
  /// reading the store again.
  std::shared_ptr<const std::string> reset_warning;
};
/// The registry decoded at the store's last revision, shared between requests:
/// a request at the same revision then costs one revision query, not a load.
revision_cache::RevisionCache<CacheKey, Cached>& registry_cache();

/// This thread's read connection for the loads, kept between requests; it waits
/// out a busy store like every reader.
store_conn::KeptConns& load_conn();
/// This thread's read connection for the quick look, kept between requests; it
/// never waits, so an I/O thread is never held by a writer.
store_conn::KeptConns& quick_conn();

/// The quick look's last answer on this thread, confirmed by the revision, with
/// the quick connection's data version read just before that confirmation.
/// SQLite moves a connection's data version whenever any other connection
/// commits to the store, whichever program it belongs to; while it stays put
/// (and the store is still the same file), nothing was committed since and the
/// answer stands without reading the registry.
/// It also keeps what it used of the shared cache's entry, with the cache's
/// generation read before that entry, so a confirmed look takes no lock that
/// the other threads take too.
///
/// Cheaper still than the data version is the store's wal-index header, which
/// every commit rewrites: read before the confirmation and found the same, it
/// says the same without a read transaction, whose shared-memory lock all the
/// daemon's threads would otherwise meet on.
struct QuickConfirm {
  std::filesystem::path registry;
  std::shared_ptr<const state::Registry> doc;  ///< null: nothing confirmed
  int64_t data_version = 0;
  std::optional<store_conn::WalIndexView::Header> wal_header;
  uint64_t generation = 0;
  std::filesystem::path db;
  std::shared_ptr<const std::string> reset_warning;
};
/// This thread's last confirmed quick look.
QuickConfirm& quick_confirm();

}  // namespace jiv::daemon::context_internal
