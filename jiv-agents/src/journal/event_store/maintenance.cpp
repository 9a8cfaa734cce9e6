/*
 * Exports, prunes and inspects the event store that belongs to a journal. The entry points that
 * take a journal first turn it into a store path through store_path, then open a connection and
 * return failures as plain text. The export streams rows into a temporary file and renames it into
 * place, while the prune counts the table before it deletes. A failure that shows a damaged store
 * during a prune goes through prune_failure, which raises an operator question; the export and the
 * sequence lookup just return the text.
 */
#include "journal/event_store/maintenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/query.h"
#include "journal/event_store/lost_rows.h"
#include "journal/event_store/schema.h"

namespace jiv::event_store {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument so that a caller can save errno before clean-up calls
// overwrite it.
std::string os_error(const fs::path& path, int err) { return path.string() + ": " + std::strerror(err); }

// write may accept fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. On false, errno still describes the failed write and part of the data may already be in
// the file.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal arriving before anything was written is no failure; the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The failure of a prune step: a damaged store is refused with its attention item.
std::string prune_failure(const fs::path& store, std::string text) {
  if (corrupt_image(text)) return refuse_corrupt_store(store, text);
  return text;
}

}  // namespace

Result<fs::path, std::string> store_path(const fs::path& journal) {
  auto p = try_store_path(journal);
  if (!p) return Err(p.error().text);
  return *p;
}

fs::path export_temp_path(const fs::path& out) {
  fs::path tmp = out;
  // The temporary file stays in the directory of the out path, which lets the final rename work
  // within one file system. "d/dump.txt" gives "d/dump.jsonl.export-tmp".
  tmp.replace_extension("jsonl.export-tmp");
  return tmp;
}

Result<std::int64_t, std::string> export_jsonl(const fs::path& journal, const fs::path& out) {
  auto store = store_path(journal);
  if (!store) return Err(store.error());
  auto conn = open_read(*store);
  if (!conn) return Err(conn.error().text);
  // The store is opened and the query prepared before any file is touched, so an unusable store
  // leaves no temporary file behind.
  auto st = conn->prepare("SELECT line FROM events ORDER BY seq");
  if (!st) return Err(st.error().text);
  const fs::path tmp = export_temp_path(out);
  // A stale temporary file (or a link planted in its place) is removed first and
  // the new one made exclusively, so the export never writes through a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Err(os_error(tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Err(os_error(tmp, errno));
  // Clean-up for failures while the descriptor is open. Callers build the message in the argument,
  // which is evaluated before close and unlink can change errno.
  auto fail = [&](std::string text) -> Result<std::int64_t, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err(std::move(text));
  };
  std::int64_t count = 0;
  std::string line;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error().text);
    if (!*more) break;
    line.assign(st->col_view(0));
    line.push_back('\n');
    if (!write_all(fd, line)) return fail(os_error(tmp, errno));
    ++count;
  }
  // The data is forced to disk before the rename, so that after a crash the out name should not
  // refer to contents that were never written.
  if (::fsync(fd) != 0) return fail(os_error(tmp, errno));
  // A failed close does not go through fail, since that would close the same descriptor number a
  // second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Err(os_error(tmp, e));
  }
  // rename replaces an existing out file in one step: a reader opening that name finds either the
  // old export or the complete new one.
  if (std::rename(tmp.c_str(), out.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Err(os_error(out, e));
  }
  return count;
}

Result<GcReceipt, std::string> gc_ephemeral(const fs::path& journal, std::int64_t cutoff_ms, bool dry_run) {
  auto store = store_path(journal);
  if (!store) return Err(store.error());
  std::error_code ec;
  // Tested before open_store, so a journal without a store is answered with zeros and nothing gets
  // opened.
  if (!fs::exists(*store, ec)) return GcReceipt{};
  auto conn = open_store(*store);
  if (!conn) return Err(prune_failure(*store, conn.error().text));
  auto sql_failure = [&](const store_conn::SqlError& e) { return prune_failure(*store, store->string() + ": " + e.text); };
  GcReceipt r;
  {
    // The IS NOT NULL test yields 1 or 0, so the sum counts rejected rows. Over an empty table sum
    // gives NULL, which coalesce turns into 0.
    auto st = conn->prepare("SELECT count(*), coalesce(sum(reject_reason IS NOT NULL), 0) FROM events");
    if (!st) return Err(sql_failure(st.error()));
    auto row = st->step();
    if (!row) return Err(sql_failure(row.error()));
    if (*row) {
      r.scanned = st->col_int(0);
      r.malformed = st->col_int(1);
    }
  }
  if (dry_run) {
    // Uses the same condition as the delete below; change both together or the dry run will report
    // a different number. The comparison is strict: with a cut-off of 5000, a row at 4999 counts
    // and one at 5000 does not.
    auto st = conn->prepare("SELECT count(*) FROM events WHERE retention_class = 'ephemeral' AND ts_ms < ?1");
    if (!st) return Err(sql_failure(st.error()));
    st->bind(1, cutoff_ms);
    auto row = st->step();
    if (!row) return Err(sql_failure(row.error()));
    if (*row) r.expired = st->col_int(0);
  } else {
    auto st = conn->prepare("DELETE FROM events WHERE retention_class = 'ephemeral' AND ts_ms < ?1");
    if (!st) return Err(sql_failure(st.error()));
    st->bind(1, cutoff_ms);
    if (auto done = st->run(); !done) return Err(sql_failure(done.error()));
    // The change count belongs to the latest modifying statement, so it has to be read before the
    // connection runs another one.
    r.expired = conn->changes();
  }
  return r;
}

Result<std::int64_t, std::string> max_seq(const fs::path& journal) {
  auto store = store_path(journal);
  if (!store) return Err(store.error());
  auto conn = open_read(*store);
  if (!conn) return Err(conn.error().text);
  auto st = conn->prepare("SELECT COALESCE(MAX(seq), 0) FROM events");
  if (!st) return Err(st.error().text);
  auto row = st->step();
  if (!row) return Err(row.error().text);
  // An aggregate without GROUP BY yields one row even for an empty table, so getting none is
  // treated as an error and not as 0.
  if (!*row) return Err(store->string() + ": no answer to the highest seq");
  return st->col_int(0);
}

nlohmann::ordered_json recovery_envelope(const EventRow& row) {
  auto parsed = json_text::parse(row.line);
  nlohmann::ordered_json v;
  if (parsed) {
    v = std::move(*parsed);
  } else {
    v = nlohmann::ordered_json::object();
    // The raw line may hold invalid UTF-8, which the JSON library by default refuses to serialise,
    // so it is converted before being stored as a string.
    v["_corrupt"] = text::utf8_lossy(row.line);
  }
  // A line that parsed to an array or a plain value has no place for extra members and is returned
  // unmarked. A corrupt line is wrapped in an object by now, so it does get the marks.
  if (row.history_only && v.is_object()) {
    v["_store_seq"] = row.seq;
    v["_history_only"] = true;
    if (row.recovery_batch) v["_recovery_batch"] = *row.recovery_batch;
  }
  return v;
}

}  // namespace jiv::event_store
