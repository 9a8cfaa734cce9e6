// The checks a migration run makes of earlier relocations: parked stores against
// their verify records, and event stores re-created at their old place.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/state_migrate/state_layout_sqlite.h"
#include "home/state_migrate/store_tally.h"
#include "journal/event_store/schema.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::state_migrate {

namespace fs = std::filesystem;

namespace {

// Age in whole seconds that a record must reach before settled accepts it.
constexpr std::int64_t kRecordSettleSecs = 10;
constexpr std::string_view kRecordSuffix = ".verify.tsv";
constexpr std::string_view kLegacyRecord = "verify.tsv";

// A record read back from disk, held in the same two map types the tally functions fill, so that
// store_matches can compare it with a fresh count.
struct Record {
  TableCounts counts;
  SeqMarks seqs;
};

// One line with fewer than two fields, or with a count that is not a number, rejects the whole
// record; an empty line does so too. The newline that ends the last line adds no empty line,
// because the loop stops once i reaches the end of the text. Empty text gives an empty record.
std::optional<Record> parse_record(std::string_view text) {
  Record r;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> fields;
    std::size_t f = 0;
    for (;;) {
      std::size_t tab = line.find('\t', f);
      fields.push_back(line.substr(f, tab == std::string_view::npos ? std::string_view::npos : tab - f));
      if (tab == std::string_view::npos) break;
      f = tab + 1;
    }
    if (fields.size() < 2) return std::nullopt;
    auto count = text::parse_decimal<std::int64_t>(fields[1], {.plus = true, .minus = true});
    if (!count) return std::nullopt;
    std::string table(fields[0]);
    r.counts[table] = *count;
    // When a table name repeats, its last line wins entirely: the earlier mark is dropped so that
    // it cannot remain beside the newer count.
    r.seqs.erase(table);
    // A third field that is not a number leaves the table without a mark but does not reject the
    // record.
    if (fields.size() >= 3)
      if (auto seq = text::parse_decimal<std::int64_t>(fields[2], {.plus = true, .minus = true})) r.seqs[table] = *seq;
  }
  return r;
}

// A record younger than the settle time may still belong to a relocation of
// another process that has not finished; a later run checks it.
bool settled(const fs::path& record) {
  struct stat st {};
  if (::stat(record.c_str(), &st) != 0) return false;
  auto now = time_text::now();
  auto written = std::chrono::system_clock::time_point{} + std::chrono::seconds(st.st_mtim.tv_sec);
  // A write time ahead of the clock gives no usable age, so the record counts as unsettled.
  if (written > now) return false;
  // The age is cut to whole seconds: 9.8 becomes 9 and is too young, while 10 is enough.
  return std::chrono::duration_cast<std::chrono::seconds>(now - written).count() >= kRecordSettleSecs;
}

// The counts must agree in both directions, so an added or missing table is a mismatch as well.
// The marks are compared from the record's side only: one that the store has and the record lacks
// is ignored. A store that cannot be opened or queried also gives false.
bool store_matches(const fs::path& store, const Record& rec) {
  auto c = store_conn::open_read(store);
  if (!c) return false;
  auto counts = table_counts(*c);
  if (!counts || *counts != rec.counts) return false;
  auto seqs = seq_high_water(*c, *counts);
  if (!seqs) return false;
  for (const auto& [t, v] : rec.seqs) {
    auto it = seqs->find(t);
    if (it == seqs->end() || it->second != v) return false;
  }
  return true;
}

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, so the callers simply find nothing to
  // check.
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(text::utf8_lossy(it->path().filename().string()));
  }
  // Directory order is unspecified; sorting makes the first .db that verify_stamp picks, and the
  // order of the sweep's results, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// One backup directory: every record paired with the store it names (a record
// from before records were per store pairs with the first parked .db).
std::optional<Status> verify_stamp(const fs::path& dir) {
  auto names = sorted_names(dir);
  std::vector<std::pair<fs::path, fs::path>> pairs;  // record, store
  for (const auto& n : names) {
    // events.db.verify.tsv pairs with events.db. The strict size test leaves out a file named by
    // the bare suffix, whose store name would be empty.
    if (n.size() > kRecordSuffix.size() && n.ends_with(kRecordSuffix)) {
      pairs.emplace_back(dir / n, dir / n.substr(0, n.size() - kRecordSuffix.size()));
    } else if (n == kLegacyRecord) {
      for (const auto& s : names)
        if (fs::path(s).extension() == ".db") {
          pairs.emplace_back(dir / n, dir / s);
          break;
        }
    }
  }
  bool checked = false, changed = false;
  for (const auto& [record, store] : pairs) {
    auto text = safe_read::read_regular(record, safe_read::kSmallRecordCap * 16);
    // Each continue in this loop comes before checked is set, so a record that is unreadable, too
    // young or malformed, or whose store is gone, counts neither as a match nor as a change and
    // stays on disk.
    if (!text || !text::valid_utf8(*text) || !settled(record)) continue;
    auto rec = parse_record(*text);
    if (!rec) continue;
    struct stat st {};
    if (::stat(store.c_str(), &st) != 0) continue;
    checked = true;
    if (store_matches(store, *rec)) {
      // A matching record is used up here, so later runs do not check that store again. After a
      // mismatch the record stays and is checked anew next time.
      std::error_code ec;
      fs::remove(record, ec);
    } else {
      changed = true;
    }
  }
  // Without any checked record there is no status, and verify_sweep then adds no entry for the
  // directory. One changed store outweighs any number of matching ones.
  if (!checked) return std::nullopt;
  return changed ? Status::refused("parked copy changed after publish") : Status::moved();
}

// A missing events table gives no rows and a failed prepare ends at once; both yield an empty
// list, which copy_rows refuses for the destination.
std::vector<std::string> event_columns(store_conn::Conn& c) {
  std::vector<std::string> cols;
  auto st = c.prepare("SELECT name FROM pragma_table_info('events') ORDER BY cid");
  if (!st) return cols;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (st->type(0) == SQLITE_TEXT) cols.push_back(st->col_text(0));
  }
  return cols;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : std::string()) + v[i];
  return out;
}

// SQLITE_OPEN_CREATE is not among the flags, so a missing file is an error and not a new empty
// store.
Result<store_conn::Conn, std::string> open_event_store(const fs::path& p) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite usually returns a handle even when the open fails, and that handle must still be
    // closed. The message is copied first because it belongs to the handle; closing a null one
    // does nothing.
    sqlite3_close_v2(db);
    return Err(text);
  }
  store_conn::Conn c(db, p);
  c.set_busy_timeout(store_conn::kBusyTimeout);
  if (auto s = event_store::ensure_schema(c, p); !s) return Err(s.error().text);
  return c;
}

// Copies the rows in one transaction on the destination, so a failure leaves none of them behind.
// Rows whose event_id is already there are skipped, which lets a repeated import pass over what an
// earlier one brought in.
Result<void, std::string> copy_rows(store_conn::Conn& from, store_conn::Conn& to) {
  auto to_cols = event_columns(to);
  if (to_cols.empty() || std::find(to_cols.begin(), to_cols.end(), "event_id") == to_cols.end())
    return Err(std::string("the published store has no v2 events table"));
  // The lists must agree in names and order, seq included, although seq itself is not copied.
  if (event_columns(from) != to_cols)
    return Err(std::string("the straggler's events columns diverge from the published store"));
  std::vector<std::string> cols;
  // seq is not carried over, since both files may use the same number for different events.
  // Reading in seq order still inserts the rows in their original sequence.
  for (const auto& c : to_cols)
    if (c != "seq") cols.push_back(c);
  // SQL parameters count from 1. With the columns event_id and kind, k is 1 and the insert reads
  // SELECT ?, ? with event_id = ?1 in its check, so one bound value serves both the column and the
  // duplicate test.
  std::size_t k = std::find(cols.begin(), cols.end(), "event_id") - cols.begin() + 1;
  std::vector<std::string> marks(cols.size(), "?");
  // Column names come from the published store's own schema, never from outside.
  std::string insert =
      fmt::format("INSERT INTO events ({}) SELECT {} WHERE NOT EXISTS (SELECT 1 FROM events WHERE event_id = ?{})",
                  joined(cols, ", "), joined(marks, ", "), k);
  std::string select = fmt::format("SELECT {} FROM events ORDER BY seq", joined(cols, ", "));
  if (auto b = to.exec("BEGIN;"); !b) return Err(b.error().text);
  // The text is taken by value, so SQLite's message is copied before ROLLBACK can replace it.
  auto fail = [&](std::string text) -> Result<void, std::string> {
    (void)to.exec("ROLLBACK;");
    return Err(std::move(text));
  };
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(from.raw(), select.c_str(), -1, &sel, nullptr) != SQLITE_OK)
    return fail(sqlite3_errmsg(from.raw()));
  if (sqlite3_prepare_v2(to.raw(), insert.c_str(), -1, &ins, nullptr) != SQLITE_OK) {
    sqlite3_finalize(sel);
    return fail(sqlite3_errmsg(to.raw()));
  }
  std::optional<std::string> err;
  for (;;) {
    int rc = sqlite3_step(sel);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      err = sqlite3_errmsg(from.raw());
      break;
    }
    // A statement must be reset before it can be bound and run again. Reset keeps the old
    // bindings, but the loop below overwrites each of them.
    sqlite3_reset(ins);
    for (std::size_t i = 0; i < cols.size(); ++i)
      sqlite3_bind_value(ins, static_cast<int>(i + 1), sqlite3_column_value(sel, static_cast<int>(i)));
    // An insert that NOT EXISTS turns into nothing also ends in SQLITE_DONE, so a duplicate is no
    // error.
    if (sqlite3_step(ins) != SQLITE_DONE) {
      err = sqlite3_errmsg(to.raw());
      break;
    }
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
  if (err) return fail(*err);
  if (auto c = to.exec("COMMIT;"); !c) return fail(c.error().text);
  return {};
}

// Merges the file at the root into its namesake under db, then parks it in the backup directory of
// this stamp. The move comes last, so a failed merge leaves the straggler where a later run finds
// it again.
Status import_straggler(const fs::path& root, const std::string& stamp, const std::string& name) {
  fs::path straggler = root / name;
  {
    // This inner scope ends the life of both connection objects before the file is renamed.
    auto from = open_event_store(straggler);
    if (!from) return Status::refused(fmt::format("straggler import failed: {}", from.error()));
    auto to = open_event_store(root / "db" / name);
    if (!to) return Status::refused(fmt::format("straggler import failed: {}", to.error()));
    if (auto r = copy_rows(*from, *to); !r)
      return Status::refused(fmt::format("straggler import failed: {}", r.error()));
  }
  fs::path dir = backup_dir(root, stamp);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) fs::rename(straggler, dir / name, ec);
  if (ec) return Status::refused("cannot park the imported straggler");
  return Status::merged();
}

}  // namespace

std::vector<NamedStatus> verify_sweep(const fs::path& root, const std::string& stamp) {
  std::vector<NamedStatus> out;
  fs::path backups = root / "backups" / "state-root-migration";
  for (const auto& name : sorted_names(backups)) {
    // The caller's own stamp is left out, so the sweep looks only at the other backup directories.
    if (name == stamp) continue;
    std::error_code ec;
    if (!fs::is_directory(backups / name, ec)) continue;
    if (auto s = verify_stamp(backups / name)) out.emplace_back(name, *s);
  }
  return out;
}

// Without apply nothing is touched and the list is empty, even when stragglers exist.
std::vector<NamedStatus> straggler_import(const fs::path& root, const std::string& stamp, bool apply) {
  std::vector<NamedStatus> out;
  if (!apply) return out;
  for (const char* stem : {"events", "decisions", "questions"}) {
    std::string name = fmt::format("{}.db", stem);
    struct stat st {};
    // Both files are needed: without the one at the root there is no straggler, and without the
    // one under db there is nothing to merge into.
    if (::stat((root / name).c_str(), &st) != 0 || ::stat((root / "db" / name).c_str(), &st) != 0) continue;
    out.emplace_back(name, import_straggler(root, stamp, name));
  }
  return out;
}

}  // namespace jiv::state_migrate
