#pragma once
// The cross-host mail table `jiv_mail_bus` of the shared remote store. A sending
// machine inserts one `pending` row per message; the daemon of the machine the
// row's `to_host` names delivers it and records how it ended. Rows are never
// deleted: the status says what became of each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "journal/store_remote/store_remote.h"

namespace jiv::mail_bus {

/// The table statement every user runs before its first statement in a process run; idempotent.
inline constexpr std::string_view kTableSql =
    "CREATE TABLE IF NOT EXISTS jiv_mail_bus (seq INTEGER PRIMARY KEY AUTOINCREMENT, msg_id TEXT NOT NULL UNIQUE, "
    "from_id TEXT NOT NULL, from_host TEXT NOT NULL, to_name TEXT NOT NULL, to_host TEXT NOT NULL, payload TEXT NOT "
    "NULL, raw INTEGER NOT NULL DEFAULT 0, subject TEXT, created_at INTEGER NOT NULL, expire_at INTEGER NOT NULL, "
    "status TEXT NOT NULL DEFAULT 'pending', delivered_at INTEGER)";

/// How long a row may stay pending before it expires: seven days, in seconds.
inline constexpr std::int64_t kRowLifetimeSecs = 604800;

/// The most rows one sent-rows listing returns.
inline constexpr int kSentRowsLimit = 200;

/// A failure of a table operation: the store client's text unchanged, or this module's own.
struct BusError {
  std::string text;
  std::string message() const { return text; }
};

/// A row as an insert left it.
struct Inserted {
  std::int64_t seq = 0;         ///< the row's seq
  bool already_present = false; ///< a row with that msg_id was there before
  bool operator==(const Inserted&) const = default;
};

/// One sent row as a listing shows it.
struct SentRow {
  std::string msg_id;
  std::string status;
  bool operator==(const SentRow&) const = default;
};

/// One pending row as the receiving daemon reads it.
struct BusRow {
  std::int64_t seq = 0;
  std::string msg_id;
  std::string from_id;
  std::string to_name;
  std::string payload;
  bool raw = false;
  std::int64_t expire_at = 0;
  bool operator==(const BusRow&) const = default;
};

/// The host name rows are addressed by: Unicode blanks trimmed, ASCII letters
/// lowered, one trailing ".local" removed unless it is the whole name.
std::string normalize_host(std::string_view host);

/// A new message id, "jvmail-" and 12 lower-case hex digits, derived from the
/// clock, the process id and a process-wide counter.
std::string mint_msg_id();

/// The 12 hex digits of an id minted from these three values (FNV-1a 64 over
/// their little-endian bytes, the low 48 bits kept), after "jvmail-".
std::string msg_id_of(std::uint64_t nanos, std::uint64_t pid, std::uint64_t counter);

/// Inserts one pending row (a row whose msg_id is present is left as it is) and
/// answers its seq; both hosts are normalised here, the other texts kept unchanged.
/// Both time stamps come from the store's clock.
Result<Inserted, BusError> insert(const store_remote::Remote& remote, std::string_view msg_id, std::string_view from_id,
                                  std::string_view from_host, std::string_view to_name, std::string_view to_host,
                                  std::string_view payload, bool raw, const std::optional<std::string>& subject);

/// The seq of the row with this id; "bus row {id} vanished after insert" when there is none.
Result<std::int64_t, BusError> read_seq(const store_remote::Remote& remote, std::string_view msg_id);

/// The rows sent from `host` (normalised here), oldest first, at most kSentRowsLimit.
Result<std::vector<SentRow>, BusError> sent_rows(const store_remote::Remote& remote, std::string_view host);

/// The rows addressed to `host` (as given) still pending, in seq order.
Result<std::vector<BusRow>, BusError> fetch_pending(const store_remote::Remote& remote, std::string_view host);

/// Moves the row of `msg_id` from "pending" to `status` ("delivered" stamps the
/// store's time of delivery); a row that left "pending" is never changed. The
/// number of rows changed.
Result<std::int64_t, BusError> mark(const store_remote::Remote& remote, std::string_view msg_id,
                                    std::string_view status);

/// The reply rows that fit a pending row's seven columns (integer, five texts
/// and integers in the listing's order); the others are left out.
std::vector<BusRow> rows_from_reply(const std::vector<store_remote::Row>& rows);

}  // namespace jiv::mail_bus
