/*
 * Puts event rows that an audit finds missing back into the live family databases, under a digest
 * naming the approved packet. apply takes the writer lock, audits, ties the run to the digest
 * through a fresh audit or a saved batch, takes the snapshot, and only then inserts, one family
 * after another, before a second audit reports what remains. The audit result is shared by all
 * these steps, so sources are hashed again just before their rows are written. Each family commits
 * on its own: a failure in a later one leaves the earlier ones in place, and a run with the same
 * digest can go on from the saved batch.
 */
#include "doctor/state_recovery/apply.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/time_text/time_text.h"
#include "doctor/state_recovery/audit.h"
#include "doctor/state_recovery/inventory.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_cli::recovery {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The order here is the order of the commits. Missing rows in approvals or graph-archive make
// apply refuse before it gets this far.
constexpr const char* kEventFamilies[] = {"questions", "decisions", "events"};

// Accepts both letter cases, but the later comparisons with the packet digest are exact, so the
// case still matters there.
bool hex_digest(const std::string& d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string listed(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) out += (i ? ", " : "") + json_text::quote(errors[i], false);
  return out + "]";
}

// An absent key and a non-object both read as null, so callers check the type where they need a
// value. Where two results are compared, a key absent on both sides counts as equal.
Json member_or_null(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? Json(nullptr) : *it;
}

// Binds this run to the batch an earlier run of the digest saved; the saved
// batch is then the one written on.
Result<Json, std::string> bind_saved(const fs::path& saved, const Audit& a, const std::string& digest) {
  auto text = safe_read::read_regular(saved, safe_read::kStateDocCap);
  if (!text) return Err(text.error().message());
  std::string why;
  auto batch = json_text::parse(*text, &why);
  if (!batch) return Err(why);
  // The helper returns by value; binding to a const reference keeps that temporary alive to the
  // end of the function.
  const Json& records = member_or_null(*batch, "records");
  if (!records.is_array()) return Err(std::string("invalid saved batch records"));
  const Json saved_digest = member_or_null(*batch, "packet_digest");
  const Json saved_binary = member_or_null(*batch, "binary_sha256");
  // The saved digest is held against the one the caller gave, not against the current audit's
  // packet_digest, which may differ once an earlier run has inserted rows.
  if (!saved_digest.is_string() || saved_digest != digest || member_or_null(*batch, "root") != Json(a.root) ||
      !saved_binary.is_string() || saved_binary != a.binary_sha256 || records.size() != a.records.size())
    return Err(std::string("saved packet does not match current root, executable or sources"));
  // Records are paired by position, so their order matters too. The sizes were found equal above,
  // which keeps the index in range on both sides.
  for (std::size_t i = 0; i < records.size(); ++i)
    for (const char* key : {"source", "source_sha256", "dev", "ino", "family", "table"})
      if (member_or_null(records[i], key) != member_or_null(a.records[i], key))
        return Err("saved packet source changed: " + member_or_null(a.records[i], "source").dump());
  const Json approved = member_or_null(*batch, "missing_identities");
  if (!approved.is_array()) return Err(std::string("invalid approved identities"));
  // What is missing now must be a subset of what was approved. If three were approved and one has
  // since been inserted, the remaining two pass; a new fourth is refused, and so is an approved
  // key with another payload hash.
  for (const auto& id : a.missing_identities) {
    bool found = false;
    for (const auto& ok : approved)
      if (member_or_null(ok, "key") == id["key"] && member_or_null(ok, "payload_hash") == id["payload_hash"]) {
        found = true;
        break;
      }
    if (!found) return Err(std::string("unapproved missing identity. Obtain a new packet"));
  }
  return std::move(*batch);
}

void bind_value(store_conn::Stmt& st, int i, const SqlValue& v) {
  struct Bind {
    store_conn::Stmt& st;
    int i;
    void operator()(std::monostate) const { st.bind(i, nullptr); }
    void operator()(std::int64_t x) const { st.bind(i, x); }
    void operator()(double x) const { st.bind(i, x); }
    void operator()(const std::string& x) const { st.bind(i, std::string_view(x)); }
    void operator()(const std::vector<std::uint8_t>& x) const { st.bind_blob(i, x.data(), x.size()); }
  };
  // The alternative held picks the overload, so integers, reals, text, blobs and nulls are bound
  // as their own kind and not by way of text.
  std::visit(Bind{st, i}, v);
}

// A live store opened for writing; a missing store is never created.
Result<store_conn::Conn, std::string> open_live(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, so the message is read before the
    // close. Closing a null handle does nothing.
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Err(why);
  }
  // Waits up to 5000 milliseconds for another connection's lock before a statement fails as busy.
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    return Err(why);
  }
  return store_conn::Conn(db, path);
}

// One family's missing rows in one transaction; the rows inserted.
Result<std::uint64_t, std::string> insert_family(const fs::path& root, const std::string& family, const Audit& a,
                                                 const std::string& digest) {
  // The rows to insert were read during the audit, and the snapshot has run since. A source whose
  // hash has changed stops the family before its database is even opened.
  for (const auto& r : a.records) {
    if (r["family"] != family) continue;
    const Json source = member_or_null(r, "source");
    if (!source.is_string()) return Err(std::string("invalid source path"));
    JIV_ASSIGN_OR_RETURN(auto now, source_hash(fs::path(source.get<std::string>())));
    if (member_or_null(r, "source_sha256") != Json(now)) return Err(std::string("source changed after audit"));
  }
  JIV_ASSIGN_OR_RETURN(auto c, open_live(root / "db" / (family + ".db")));
  // An immediate transaction takes the write lock at once, so no other writer can slip in between
  // the SELECT for an event and its INSERT. Every error return below leaves before the commit.
  auto tx = store_conn::Txn::begin_immediate(c);
  if (!tx) return Err(tx.error().message());
  if (auto r = c.exec("CREATE TABLE IF NOT EXISTS recovery_history(event_id TEXT PRIMARY KEY, batch TEXT NOT NULL, "
                      "source TEXT NOT NULL, applied_at TEXT NOT NULL)");
      !r)
    return Err(r.error().message());
  std::uint64_t inserted = 0;
  for (const auto& [key, row] : a.missing) {
    if (row.family != family) continue;
    // The event id has to be the first column and has to be text; get_if gives null for any other
    // type.
    const auto* event_id = row.values.empty() ? nullptr : std::get_if<std::string>(&row.values[0]);
    if (!event_id) return Err(std::string("invalid event identity"));
    std::string columns, marks;
    // Both lists grow in step: three columns give three quoted names and "?,?,?".
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
      columns += (i ? "," : "") + recovery::quoted(row.columns[i]);
      marks += i ? ",?" : "?";
    }
    auto read = c.prepare("SELECT " + columns + " FROM events WHERE event_id=?1");
    if (!read) return Err(read.error().message());
    read->bind(1, *event_id);
    auto found = read->step();
    if (!found) return Err(found.error().message());
    if (*found) {
      std::vector<SqlValue> live;
      for (int i = 0; i < static_cast<int>(row.columns.size()); ++i) live.push_back(column_value(*read, i));
      // An identical live row is skipped and not counted, while one that differs fails the whole
      // family. Values are read in the row's own column order, and the comparison includes the
      // type: integer 1 is not equal to real 1.0.
      if (live == row.values) continue;
      return Err("concurrent identity conflict " + *event_id);
    }
    auto insert = c.prepare("INSERT INTO events (" + columns + ") VALUES (" + marks + ")");
    if (!insert) return Err(row.source + ": " + insert.error().message());
    // SQLite numbers parameters from 1, hence the shift.
    for (std::size_t i = 0; i < row.values.size(); ++i) bind_value(*insert, static_cast<int>(i + 1), row.values[i]);
    if (auto r = insert->run(); !r) return Err(row.source + ": " + r.error().message());
    // Written in the same transaction as the event, so neither is stored without the other.
    auto history = c.run("INSERT INTO recovery_history(event_id,batch,source,applied_at) VALUES (?1,?2,?3,?4)",
                         *event_id, digest, row.source, time_text::rfc3339_shortest(time_text::now()));
    if (!history) return Err(history.error().message());
    ++inserted;
  }
  if (auto r = tx->commit(); !r) return Err(r.error().message());
  return inserted;
}

}  // namespace

Result<Json, std::string> apply(const fs::path& root_in, const std::string& digest, const std::vector<Sidecar>& sidecars,
                                const fs::path& executable, std::chrono::milliseconds snapshot_bound) {
  std::error_code ec;
  // Requires an existing root and resolves links, so two spellings of one directory meet at the
  // same lock file and compare equal to the root in a saved batch.
  const fs::path root = fs::canonical(root_in, ec);
  if (ec) return Err(ec.message());
  // Checked before the digest becomes a directory name below; 64 hexadecimal characters leave no
  // room for a separator or "..".
  if (!hex_digest(digest)) return Err(std::string("packet changed: digest must be 64 hexadecimal characters"));
  // The lock is held by its descriptor, so every way out of apply releases it.
  const fs::path lock_path = root / "db" / ".recovery.lock";
  // O_CREAT makes the lock file but not the db directory, which must exist already. O_CLOEXEC
  // keeps the descriptor, and the lock with it, out of programs started meanwhile.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Err(std::generic_category().message(errno));
  auto lock = file_lock::try_lock_descriptor(fd, lock_path);
  if (!lock) {
    if (lock.error().kind == file_lock::LockError::Kind::busy) return Err(std::string("recovery writer lock is held"));
    return Err(lock.error().message());
  }

  JIV_ASSIGN_OR_RETURN(auto before, audit(root, executable));
  if (!before.errors.empty()) return Err("audit refused: " + listed(before.errors));
  if (before.missing_by_family["approvals"] > 0 || before.missing_by_family["graph-archive"] > 0)
    return Err(std::string("non-event owning rows need replay-safe recovery before apply"));

  const fs::path batch_dir = root / "backups" / "state-recovery" / digest;
  Json batch;
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as a saved batch and goes to
  // bind_saved instead of being taken for a first run.
  if (::lstat((batch_dir / "batch.json").c_str(), &st) == 0) {
    JIV_ASSIGN_OR_RETURN(batch, bind_saved(batch_dir / "batch.json", before, digest));
  } else {
    // On a first run the approved digest must be exactly that of the audit just made, so any
    // change since the approval that alters the digest ends here.
    if (before.packet_digest != digest) return Err(std::string("packet changed. Re-audit and obtain renewed approval"));
    batch = audit_json(before);
  }
  // Has to come before the inserts: if the snapshot fails, no live row has been written yet.
  JIV_ASSIGN_OR_RETURN(auto manifest, snapshot_batch(root, batch_dir, batch, sidecars, snapshot_bound));

  Json inserted = Json::object();
  std::map<std::string, std::uint64_t> counts;
  for (const char* family : kEventFamilies) {
    // An error here returns at once, with the families before it already committed.
    JIV_ASSIGN_OR_RETURN(auto n, insert_family(root, family, before, digest));
    counts[family] = n;
  }
  // The map sorts by name, so the output lists decisions, events, questions and not the commit
  // order.
  for (const auto& [family, n] : counts) json_text::members(inserted).emplace_back(family, n);
  // Runs with the lock still held. An error from here on comes after the commits, so it does not
  // mean that nothing was inserted.
  JIV_ASSIGN_OR_RETURN(auto after, audit(root, executable));
  JIV_ASSIGN_OR_RETURN(auto manifest_text, utf8_path(manifest));
  Json out = Json::object();
  auto& m = json_text::members(out);
  m.emplace_back("mode", "apply");
  m.emplace_back("packet_digest", digest);
  m.emplace_back("inserted", std::move(inserted));
  m.emplace_back("snapshot_manifest", manifest_text);
  m.emplace_back("remaining", audit_json(after));
  return out;
}

}  // namespace jiv::event_cli::recovery
