/*
 * Implements a message queue kept in one SQL table: senders insert pending rows, and the receiving
 * host reads the pending rows addressed to it and moves them to a final status. Every statement
 * goes through the Remote the caller passes in, and a failed one comes back as a BusError with the
 * client's own text. The only state held in the process is the counter behind minted ids. insert
 * and sent_rows normalise hosts themselves, while fetch_pending compares the name as given, so its
 * caller has to pass the normalised form. The table must exist before the first call.
 */
#include "mail/remote_bus/mail_bus.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include "base/digest/short_hash.h"
#include "base/text/text.h"
#include "journal/store_remote/store_remote.h"
#include "mail/remote_bus/internal/process_state.h"

namespace jiv::mail_bus {

namespace internal {

// The function-local static is initialised on first use, even when that happens during another
// file's static initialisation.
std::atomic<std::uint64_t>& mint_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

}  // namespace internal

namespace {

using store_remote::SqlValue;

constexpr std::string_view kLocalSuffix = ".local";

// Shifting fixes the byte order whatever the machine's endianness, and eight bytes are appended
// even for small values: 0x0102 becomes 02 01 and six zero bytes.
void put_le(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Nanoseconds since the epoch with 64-bit wrap-around; a clock set before the
// epoch reads 0 rather than a huge unsigned value.
std::uint64_t wall_nanos() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // Both parts are cast before the arithmetic because unsigned overflow wraps by definition, while
  // signed overflow would be undefined.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace

// The order matters: lowering before the suffix test lets " Build.LOCAL " become "build.local" and
// then "build". A second pass can shorten a name further ("box.local.local" to "box.local" to
// "box"), so normalise a name once.
std::string normalize_host(std::string_view host) {
  std::string out(text::trim(host, text::Blanks::Unicode));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // A host named ".local" alone keeps it: removing the suffix would leave no name.
  if (out.size() > kLocalSuffix.size() && out.ends_with(kLocalSuffix)) out.resize(out.size() - kLocalSuffix.size());
  return out;
}

std::string msg_id_of(std::uint64_t nanos, std::uint64_t pid, std::uint64_t counter) {
  std::string bytes;
  bytes.reserve(24);
  put_le(bytes, nanos);
  put_le(bytes, pid);
  put_le(bytes, counter);
  // Twelve hex digits hold exactly 48 bits, and the zero padding keeps each id at 19 characters.
  return fmt::format("jvmail-{:012x}", digest::fnv1a64(bytes) & 0xffffffffffffull);
}

std::string mint_msg_id() {
  // Relaxed order is enough: only the distinctness of the numbers matters, and no other data is
  // published through the counter. It separates ids minted by one process at the same clock
  // reading.
  const std::uint64_t n = internal::mint_counter().fetch_add(1, std::memory_order_relaxed);
  return msg_id_of(wall_nanos(), static_cast<std::uint64_t>(::getpid()), n);
}

Result<Inserted, BusError> insert(const store_remote::Remote& remote, std::string_view msg_id, std::string_view from_id,
                                  std::string_view from_host, std::string_view to_name, std::string_view to_host,
                                  std::string_view payload, bool raw, const std::optional<std::string>& subject) {
  // Every text travels as a bound argument: names, hosts and bodies come from
  // the command line of whoever sent the mail.
  const std::vector<SqlValue> args = {
      SqlValue::text(std::string(msg_id)),         SqlValue::text(std::string(from_id)),
      SqlValue::text(normalize_host(from_host)),   SqlValue::text(std::string(to_name)),
      SqlValue::text(normalize_host(to_host)),     SqlValue::text(std::string(payload)),
      SqlValue::integer(raw ? 1 : 0),              SqlValue::text(subject.value_or("")),
      SqlValue::integer(kRowLifetimeSecs),
  };
  // The nine arguments fill the placeholders by position; the ninth is the lifetime added to the
  // store's clock. Status is not named, so the column default makes the row pending. A missing
  // subject is stored as an empty string, not NULL.
  auto done = remote.execute(
      "INSERT OR IGNORE INTO jiv_mail_bus (msg_id, from_id, from_host, to_name, to_host, payload, raw, subject, "
      "created_at, expire_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, (SELECT strftime('%s','now')), (SELECT "
      "strftime('%s','now')) + ?)",
      args);
  if (!done) return Err(BusError{done.error().message()});
  // An ignored insert still answers the seq the earlier insert of the same id got.
  auto seq = read_seq(remote, msg_id);
  if (!seq) return Err(seq.error());
  // A new row counts as one affected row and an ignored insert as none; this is the sole sign of a
  // duplicate, since both cases answer a seq.
  return Inserted{*seq, done->affected_row_count != 1};
}

Result<std::int64_t, BusError> read_seq(const store_remote::Remote& remote, std::string_view msg_id) {
  auto reply = remote.execute("SELECT seq FROM jiv_mail_bus WHERE msg_id = ?", {SqlValue::text(std::string(msg_id))});
  if (!reply) return Err(BusError{reply.error().message()});
  // No row and a seq cell that is not an integer both end in the error below.
  if (!reply->rows.empty() && !reply->rows.front().empty())
    if (const auto* seq = reply->rows.front().front().as_integer()) return *seq;
  return Err(BusError{fmt::format("bus row {} vanished after insert", msg_id)});
}

Result<std::vector<SentRow>, BusError> sent_rows(const store_remote::Remote& remote, std::string_view host) {
  // The oldest rows, not the newest: the listing is the host's history from its start.
  auto reply = remote.execute(
      fmt::format("SELECT msg_id, status FROM jiv_mail_bus WHERE from_host = ? ORDER BY seq LIMIT {}", kSentRowsLimit),
      {SqlValue::text(normalize_host(host))});
  if (!reply) return Err(BusError{reply.error().message()});
  std::vector<SentRow> rows;
  for (const auto& row : reply->rows) {
    // A row of unexpected shape is skipped instead of failing the listing, so the result can be
    // shorter than the reply.
    if (row.size() < 2) continue;
    const auto* id = row[0].as_text();
    const auto* status = row[1].as_text();
    if (id == nullptr || status == nullptr) continue;
    rows.push_back({*id, *status});
  }
  return rows;
}

Result<std::vector<BusRow>, BusError> fetch_pending(const store_remote::Remote& remote, std::string_view host) {
  // rows_from_reply reads cells by position, so this column list and its indexes must change
  // together. Rows past expire_at are returned too; the caller gets the stamp to judge by.
  auto reply = remote.execute(fmt::format("SELECT {} FROM jiv_mail_bus WHERE to_host = ? AND status = 'pending' ORDER BY seq",
                                          "seq, msg_id, from_id, to_name, payload, raw, expire_at"),
                              {SqlValue::text(std::string(host))});
  if (!reply) return Err(BusError{reply.error().message()});
  return rows_from_reply(reply->rows);
}

Result<std::int64_t, BusError> mark(const store_remote::Remote& remote, std::string_view msg_id,
                                    std::string_view status) {
  // The pending test is part of the UPDATE, so check and change are one step: a second mark of the
  // same row changes nothing and answers 0, as does an unknown id. Both variants take the same two
  // arguments in the same order.
  const std::string_view sql =
      status == "delivered"
          ? "UPDATE jiv_mail_bus SET status = ?, delivered_at = (SELECT strftime('%s','now')) WHERE msg_id = ? AND "
            "status = 'pending'"
          : "UPDATE jiv_mail_bus SET status = ? WHERE msg_id = ? AND status = 'pending'";
  auto reply = remote.execute(sql, {SqlValue::text(std::string(status)), SqlValue::text(std::string(msg_id))});
  if (!reply) return Err(BusError{reply.error().message()});
  return static_cast<std::int64_t>(reply->affected_row_count);
}

std::vector<BusRow> rows_from_reply(const std::vector<store_remote::Row>& rows) {
  std::vector<BusRow> out;
  for (const auto& row : rows) {
    if (row.size() < 7) continue;
    const auto* seq = row[0].as_integer();
    const auto* id = row[1].as_text();
    const auto* from = row[2].as_text();
    const auto* to = row[3].as_text();
    const auto* payload = row[4].as_text();
    const auto* raw = row[5].as_integer();
    const auto* expire = row[6].as_integer();
    // Each pointer is null when its cell has another type, so all seven are checked before the
    // dereferences below.
    if (!seq || !id || !from || !to || !payload || !raw || !expire) continue;
    out.push_back(BusRow{*seq, *id, *from, *to, *payload, *raw != 0, *expire});
  }
  return out;
}

}  // namespace jiv::mail_bus
