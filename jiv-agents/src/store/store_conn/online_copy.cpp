/*
 * Copies one open SQLite database over another in batches of pages, waiting out locks until a
 * deadline. copy_store_file opens the source for copy_to_file, which opens the destination and
 * passes both to copy_into, where the page loop runs. Connections opened here close when their
 * function returns.
 */
#include "store/store_conn/online_copy.h"

#include <sqlite3.h>

#include <string>
#include <system_error>
#include <thread>

#include "os/private_mode/private_mode.h"

namespace jiv::store_conn {

namespace fs = std::filesystem;

Result<void, SqlError> copy_into(Conn& from, Conn& to, const CopyPace& pace) {
  sqlite3_backup* b = sqlite3_backup_init(to.raw(), "main", from.raw(), "main");
  if (b == nullptr) return Err(to.last_error());
  // The deadline is fixed before the first step but looked at only after a busy one, so a copy
  // that keeps advancing may run past it.
  const auto budget = std::chrono::steady_clock::now() + pace.budget;
  Result<void, SqlError> out{};
  for (;;) {
    const int rc = sqlite3_backup_step(b, pace.pages);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      if (pace.between.count() > 0) std::this_thread::sleep_for(pace.between);
      continue;
    }
    if (!is_busy_code(rc)) {
      out = Err(SqlError{rc, sqlite3_errstr(rc)});
      break;
    }
    if (std::chrono::steady_clock::now() >= budget) {
      out = Err(SqlError{rc, "backup stayed busy past the budget"});
      break;
    }
    std::this_thread::sleep_for(pace.busy_wait);
  }
  // The step's failure is the one to report; finish only repeats it.
  const int done = sqlite3_backup_finish(b);
  if (out && done != SQLITE_OK) out = Err(SqlError{done, sqlite3_errstr(done)});
  return out;
}

Result<void, SqlError> copy_store_file(const fs::path& src, const fs::path& dst, const CopyPace& pace) {
  auto from = open_read(src);
  if (!from) return Err(SqlError{SQLITE_CANTOPEN, from.error().message()});
  return copy_to_file(*from, dst, pace);
}

Result<void, SqlError> copy_to_file(Conn& from, const fs::path& dst, const CopyPace& pace) {
  std::error_code ec;
  // Looked up before the open, which creates a missing file and would make a new destination look
  // old.
  const bool created = !fs::exists(fs::symlink_status(dst, ec));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(dst.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // SQLite can hand back a handle even from a failed open; Conn owns it before rc is checked, so
  // the error return closes it too.
  Conn to(raw, dst);
  if (rc != SQLITE_OK)
    return Err(SqlError{rc, named(dst, raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))});
  // A copy is a store like its source: the owner's alone.
  if (created) private_mode::set_private_file(dst);
  to.set_busy_timeout(kBusyTimeout);
  return copy_into(from, to, pace);
}

}  // namespace jiv::store_conn
