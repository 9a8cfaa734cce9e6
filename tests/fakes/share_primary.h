#pragma once
// The shared primary of backlog sharing as tests meet it: the remote-store
// stand-in, with the refusals a sender must survive named as knobs, and plain
// reads of what the primary holds (its change log, its rows).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/hrana_server.h"

struct sqlite3;

namespace jiv::fakes {

/// One row of the primary's change log.
struct ChangeLogRow {
  std::int64_t seq = 0;
  std::string origin, batch, ops;
};

class SharePrimary {
 public:
  /// A primary over the SQLite file `db` (created when missing), not yet seeded.
  explicit SharePrimary(std::filesystem::path db);
  ~SharePrimary();
  SharePrimary(const SharePrimary&) = delete;
  SharePrimary& operator=(const SharePrimary&) = delete;

  HranaServer& server() { return server_; }
  std::string url() const { return server_.url(); }

  /// Answers every request by running it (the default).
  void serve();
  /// Closes every connection without a word: the client finds nobody there.
  void unreachable();
  /// Answers every request with this server-error status, running nothing.
  void server_error(int status = 503);
  /// Answers every request as a store that does not accept the client's token.
  void refuse_auth();
  /// Runs the next request and loses its answer: a batch that landed unseen.
  void lose_next_reply();
  /// Another writer holds the primary's file: every transaction fails with
  /// "database is locked" (after a short wait) until released.
  void hold_write_lock();
  void release_write_lock();
  /// Drops the seed mark, as a primary that was never seeded.
  void unseed();

  /// The change log, in seq order.
  std::vector<ChangeLogRow> change_log() const;
  /// Each row of a query on the primary's file, each value as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) const;
  /// True when the seed mark stands.
  bool seeded() const;

 private:
  HranaServer server_;
  sqlite3* lock_ = nullptr;
};

}  // namespace jiv::fakes
