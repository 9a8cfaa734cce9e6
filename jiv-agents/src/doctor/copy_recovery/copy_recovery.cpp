/*
 * Rebuilds an offline event database in a new directory by copying its rows, so that damaged
 * indexes are not carried along. run parses the words for recover, which captures the file and its
 * WAL between two stamps, then reads the capture through one connection and fills a candidate
 * through another, comparing each copied table by digest. The candidate gets its name in the
 * output directory only after the commit and both integrity checks. The order matters throughout:
 * the authorizer, for one, must be set before schema text from the source runs.
 */
#include "doctor/copy_recovery/copy_recovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/entropy/entropy.h"
#include "store/store_conn/identifier.h"

namespace jiv::event_cli::copy_recovery {

namespace fs = std::filesystem;
using json_text::Json;
using store_conn::Conn;

namespace {

// SQLite numbers its versions as major * 1000000 + minor * 1000 + patch, so 3051003 is 3.51.3.
constexpr int kSqliteFloor = 3051003;
constexpr const char* kQuiescence = "source or WAL changed during capture; supply a quiescent offline copy";
constexpr const char* kRequired[] = {"events", "events_meta", "ingest_cursor", "event_observation_state",
                                     "event_observation_pending"};

std::string sys_text(int err) { return std::generic_category().message(err); }

// The candidate's schema rows come from a damaged copy: each is let through only
// as the one CREATE statement its row names, kept to the main database.
struct SchemaGuard {
  // Off between schema statements, so the copy's own inserts and digests pass unjudged.
  bool active = false;
  int creates = 0;
  int code = 0;
  std::string name;
};

// SQLite calls this while compiling, for each action the statement would take. A denial makes the
// prepare fail with SQLITE_AUTH; a permitted CREATE is counted and its kind and name kept, for
// create_object to compare with the schema row.
int guard_schema(void* arg, int action, const char* a1, const char*, const char* db, const char*) {
  auto* g = static_cast<SchemaGuard*>(arg);
  if (!g->active) return SQLITE_OK;
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH || action == SQLITE_PRAGMA) return SQLITE_DENY;
  if (db && std::strcmp(db, "main") != 0) return SQLITE_DENY;
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_CREATE_INDEX:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_CREATE_VIEW:
      // A table's own key and unique indexes come with it.
      if (action == SQLITE_CREATE_INDEX && a1 && std::strncmp(a1, "sqlite_autoindex_", 17) == 0) return SQLITE_OK;
      ++g->creates;
      g->code = action;
      g->name = a1 ? a1 : "";
      return SQLITE_OK;
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
  }
}

// No action has the code -1, so a row of any other type is refused.
int create_code(const std::string& type) {
  if (type == "table") return SQLITE_CREATE_TABLE;
  if (type == "index") return SQLITE_CREATE_INDEX;
  if (type == "trigger") return SQLITE_CREATE_TRIGGER;
  if (type == "view") return SQLITE_CREATE_VIEW;
  return -1;
}

// Runs one schema row's text on the candidate, or refuses it.
Result<void, std::string> create_object(Conn& c, SchemaGuard& g, const std::string& type, const std::string& name,
                                        const std::string& sql) {
  const std::string unsupported = name + ": unsupported schema statement";
  g = SchemaGuard{};
  g.active = true;
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(c.raw(), sql.c_str(), static_cast<int>(sql.size() + 1), &st, &tail);
  const SchemaGuard seen = g;
  g.active = false;
  // A text of only blanks or comments compiles to no statement with SQLITE_OK, and is refused like
  // a denied one.
  if (rc != SQLITE_OK || !st) {
    sqlite3_finalize(st);
    if (rc == SQLITE_AUTH || !st) return Err(unsupported);
    return Err(name + ": " + sqlite3_errmsg(c.raw()));
  }
  // What follows the first statement must be blank: "CREATE TABLE a(x); DROP TABLE b" leaves "
  // DROP TABLE b" and is refused before anything has run.
  std::string_view rest = tail ? std::string_view(tail) : std::string_view();
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n' || rest.front() == '\t' || rest.front() == '\r'))
    rest.remove_prefix(1);
  if (!rest.empty() || seen.creates != 1 || seen.code != create_code(type) || seen.name != name) {
    sqlite3_finalize(st);
    return Err(unsupported);
  }
  // SQLite may compile the statement again during the step, so the guard has to judge then too.
  g.active = true;
  const int step = sqlite3_step(st);
  g.active = false;
  sqlite3_finalize(st);
  if (step != SQLITE_DONE) return Err(name + ": " + sqlite3_errmsg(c.raw()));
  return {};
}

// Both connections are defensive, so that no statement can write the schema
// table or the file's pages behind SQLite's back. The schema is not marked
// untrusted: the store's own indexes call json_extract, which a library that
// does not count it innocuous would then refuse in every real copy; the
// authorizer of the schema statements is what keeps a crafted text in bounds.
Result<Conn, std::string> open_hardened(const fs::path& p, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  // A failed open can still hand back a handle, which holds the message and must be closed after
  // it is read.
  if (rc != SQLITE_OK) {
    std::string e = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Err(e);
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_extended_result_codes(db, 1);
  return Conn(db, p);
}

// The storage class and the exact content of one value.
std::string render(const store_conn::Stmt& st, int col) {
  // The class name keeps values of equal look apart: 1, 1.0 and '1' become Integer(1),
  // Real(0x1p+0) and Text("1"). %a prints a double exactly, so no rounding hides a difference.
  switch (st.type(col)) {
    case SQLITE_NULL:
      return "Null";
    case SQLITE_INTEGER:
      return "Integer(" + std::to_string(st.col_int(col)) + ")";
    case SQLITE_FLOAT: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%a", st.col_double(col));
      return std::string("Real(") + buf + ")";
    }
    case SQLITE_TEXT: {
      // Byte for byte, so that no two texts render alike.
      std::string out = "Text(\"";
      for (unsigned char ch : st.col_view(col)) {
        if (ch >= 0x20 && ch < 0x7f && ch != '"' && ch != '\\') {
          out.push_back(static_cast<char>(ch));
        } else {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\x%02x", ch);
          out += esc;
        }
      }
      return out + "\")";
    }
    default: {
      std::string out = "Blob([";
      bool first = true;
      for (std::uint8_t b : st.col_blob(col)) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(b);
      }
      return out + "])";
    }
  }
}

// The length goes first, lowest byte first, so that values cannot run together: "ab","c" and
// "a","bc" hash differently. A length of 300 is fed as 2c 01 and six zero bytes.
void feed(digest::Sha256& h, const std::string& r) {
  std::uint64_t n = r.size();
  unsigned char len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  h.update(std::string_view(reinterpret_cast<const char*>(len), 8));
  h.update(r);
}

// Compares whole path components, so /h/.jiv-old is not inside /h/.jiv, as a text prefix would
// have it; the root itself counts as inside. Both paths must be canonical, or a link could mislead
// it.
bool inside(const fs::path& p, const fs::path& root) {
  auto a = p.begin(), b = root.begin();
  for (; b != root.end(); ++a, ++b)
    if (a == p.end() || *a != *b) return false;
  return true;
}

Result<void, std::string> copy_bytes(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  if (ec) return Err(ec.message());
  return {};
}

// Syncing a file does not cover its name in the directory, hence the directory form. errno is kept
// before close can change it.
Result<void, std::string> sync_path(const fs::path& p, bool directory) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return Err(sys_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Err(sys_text(err));
  return {};
}

// The scratch directory goes whatever way the run ends.
struct Scratch {
  // Empty until the directory has been made, so a run that fails earlier removes nothing.
  // Connections declared after the Scratch are closed before it deletes their files.
  fs::path dir;
  ~Scratch() {
    if (dir.empty()) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string sql_error(const store_conn::SqlError& e) { return e.text; }

std::function<void()>& capture_hook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

// The hook runs between the copying and the second stamps, so a write it makes to the source
// should show as a change. An empty function switches it off.
void set_capture_hook(std::function<void()> hook) { capture_hook() = std::move(hook); }

// Gives a stamp, an empty optional when the path does not exist, or an error. lstat does not
// follow a link, so a symlink is refused as not regular; a file with a second hard link is refused
// too, as it can be changed under its other name.
Result<std::optional<FileStamp>, std::string> stamp(const fs::path& p) {
  struct stat sb {};
  if (::lstat(p.c_str(), &sb) != 0) {
    if (errno == ENOENT) return std::optional<FileStamp>();
    return Err(sys_text(errno));
  }
  if (!S_ISREG(sb.st_mode) || sb.st_nlink > 1)
    return Err(text::utf8_lossy(p.native()) + ": requires a regular offline copy, not a link");
  return std::optional<FileStamp>(FileStamp{static_cast<std::int64_t>(sb.st_dev), static_cast<std::uint64_t>(sb.st_ino),
                                            static_cast<std::int64_t>(sb.st_size), sb.st_mtim.tv_sec,
                                            sb.st_mtim.tv_nsec});
}

std::string quoted(std::string_view name) { return store_conn::quoted_identifier(name); }

// Reads in rowid order without an index, so a damaged index cannot alter the result. A rowid is
// hashed only where it is also a column: rows 3 and 7 of a table without an integer key may become
// 1 and 2 in the copy and still match.
Result<std::pair<std::uint64_t, std::string>, std::string> digest(Conn& c, const std::string& table) {
  auto st = c.prepare("SELECT * FROM " + copy_recovery::quoted(table) + " NOT INDEXED ORDER BY rowid");
  if (!st) return Err(sql_error(st.error()));
  digest::Sha256 h;
  std::uint64_t rows = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return Err(sql_error(more.error()));
    if (!*more) break;
    ++rows;
    for (int i = 0; i < st->columns(); ++i) feed(h, render(*st, i));
  }
  return std::pair{rows, digest::hex(h.finish())};
}

Result<void, std::string> checked(Conn& c, const std::string& statement) {
  auto st = c.prepare(statement);
  if (!st) return Err(sql_error(st.error()));
  for (;;) {
    auto more = st->step();
    if (!more) return Err(sql_error(more.error()));
    if (!*more) return {};
    const std::string row = st->is_null(0) ? "" : st->col_text(0);
    if (row != "ok") return Err(statement + ": " + row);
  }
}

CopyInputs live_inputs() { return CopyInputs{paths::passwd_home(), sqlite3_libversion_number()}; }

// On failure the scratch directory goes but the output directory, once made, stays, so another run
// needs a new output name.
Result<Json, std::string> recover(const std::string& source_arg, const std::string& output_arg, const CopyInputs& in) {
  // 1. The floor of the library the recovery relies on.
  if (in.sqlite_version < kSqliteFloor) return Err(std::string("recovery requires SQLite 3.51.3 or later"));
  const fs::path source_in(source_arg), output(output_arg);
  // 2.
  if (auto s = stamp(source_in); !s) return Err(s.error());
  // 3.
  std::error_code ec;
  // Must follow the stamp of the name as given, since a link at its end is gone once resolved. A
  // missing source, for which stamp returns no error, fails here.
  const fs::path source = fs::canonical(source_in, ec);
  if (ec) return Err(ec.message());
  fs::path parent = output.parent_path();
  if (parent.empty()) parent = ".";
  // The output must not exist yet, so its parent is what can be resolved and tested.
  const fs::path out_parent = fs::canonical(parent, ec);
  if (ec) return Err(ec.message());
  // 4. The operator's own root, by the password database, whatever the environment says.
  if (in.passwd_home) {
    const fs::path root = fs::canonical(*in.passwd_home / ".jiv", ec);
    if (!ec && (inside(source, root) || inside(out_parent, root)))
      return Err(std::string("source and output must be offline copies outside the operator state root"));
  }
  // 5.
  if (::mkdir(output.c_str(), 0777) != 0) return Err(text::utf8_lossy(output.native()) + ": " + sys_text(errno));
  // 6.
  Scratch scratch;
  {
    unsigned char rnd[6];
    if (const int err = entropy::fill(rnd, sizeof rnd); err != 0) return Err(sys_text(err));
    std::string name = ".scratch-";
    for (unsigned char b : rnd) name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[b % 36]);
    // Inside the output directory, so that the hard link made in step 17 stays on one filesystem.
    const fs::path dir = output / name;
    if (::mkdir(dir.c_str(), 0700) != 0) return Err(sys_text(errno));
    scratch.dir = dir;
  }
  // 7. The capture, between two stamps of the source and its log.
  const fs::path wal = fs::path(source.native() + "-wal");
  auto before = stamp(source);
  if (!before) return Err(before.error());
  if (!*before) return Err(std::string("source disappeared"));
  auto wal_before = stamp(wal);
  if (!wal_before) return Err(wal_before.error());
  // The names source.db and source.db-wal form the pair SQLite expects, so it applies the log when
  // it opens the copy. The -shm file is not needed: SQLite rebuilds it from the log.
  const fs::path captured = scratch.dir / "source.db";
  if (auto r = copy_bytes(source, captured); !r) return Err(r.error());
  if (*wal_before)
    if (auto r = copy_bytes(wal, scratch.dir / "source.db-wal"); !r) return Err(r.error());
  if (capture_hook()) capture_hook()();
  auto after = stamp(source);
  if (!after) return Err(after.error());
  auto wal_after = stamp(wal);
  if (!wal_after) return Err(wal_after.error());
  // Presence is compared first, so the last test reads wal_after only when both logs exist. A log
  // that appeared or vanished during the copy is a change too.
  if (!*after || **after != **before || wal_before->has_value() != wal_after->has_value() ||
      (*wal_before && **wal_before != **wal_after))
    return Err(std::string(kQuiescence));
  const std::int64_t wal_bytes = *wal_before ? (*wal_before)->size : 0;

  // 8.
  auto src = open_hardened(captured, SQLITE_OPEN_READONLY);
  if (!src) return Err(src.error());
  // One read transaction covers the schema, the rows and the digests, so all come from the same
  // state.
  if (auto r = src->exec("BEGIN"); !r) return Err(sql_error(r.error()));
  // 9.
  auto version = src->query_int("PRAGMA user_version");
  if (!version) return Err(sql_error(version.error()));
  // The version is not part of the schema rows, so step 15 has to set it again on the candidate.
  if (version->value_or(0) != 2) return Err("unsupported event schema " + std::to_string(version->value_or(0)));
  // 10.
  struct SchemaRow {
    std::string type, name, sql;
  };
  std::vector<SchemaRow> schema;
  {
    // Rows with no SQL are the indexes SQLite makes for keys, which come with their table; names
    // beginning sqlite_ are reserved to it and could not be created here.
    auto st = src->prepare(
        "SELECT type,name,sql FROM sqlite_schema WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    if (!st) return Err(sql_error(st.error()));
    for (;;) {
      auto more = st->step();
      if (!more) return Err(sql_error(more.error()));
      if (!*more) break;
      schema.push_back({st->col_text(0), st->col_text(1), st->col_text(2)});
    }
  }
  // 11.
  for (const char* want : kRequired) {
    bool found = false;
    for (const auto& r : schema) found = found || (r.type == "table" && r.name == want);
    if (!found) return Err(std::string("missing event-store table ") + want);
  }
  // 12.
  const fs::path candidate_path = scratch.dir / "events.db";
  auto cand = open_hardened(candidate_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!cand) return Err(cand.error());
  SchemaGuard guard;
  sqlite3_set_authorizer(cand->raw(), guard_schema, &guard);
  // The candidate is built in one transaction, so a refusal midway commits nothing.
  if (auto r = cand->exec("BEGIN DEFERRED"); !r) return Err(sql_error(r.error()));
  // 13. Every table whole, in schema order.
  Json tables = Json::object();
  for (const auto& row : schema) {
    if (row.type != "table") continue;
    if (auto r = create_object(*cand, guard, row.type, row.name, row.sql); !r) return Err(r.error());
    // Created but left empty and undigested, so the report's tables have no entry for it.
    if (row.name == "ingest_cursor") continue;
    const std::string q = copy_recovery::quoted(row.name);
    auto read = src->prepare("SELECT * FROM " + q + " NOT INDEXED ORDER BY rowid");
    if (!read) return Err(row.name + ": " + read.error().text);
    std::string marks;
    for (int i = 0; i < read->columns(); ++i) marks += i ? ",?" : "?";
    auto write = cand->prepare("INSERT INTO " + q + " VALUES (" + marks + ")");
    if (!write) return Err(sql_error(write.error()));
    for (;;) {
      auto more = read->step();
      if (!more) return Err(row.name + ": " + more.error().text);
      if (!*more) break;
      // SQLite takes new values only for a statement that has been reset after its last run.
      // Columns count from 0 but parameters from 1, hence i + 1 below.
      write->reset();
      for (int i = 0; i < read->columns(); ++i) {
        // Bound by the class of the stored value, not the column's declared type: a text kept in
        // an integer column has to stay text, or the digests would differ.
        switch (read->type(i)) {
          case SQLITE_NULL: write->bind(i + 1, nullptr); break;
          case SQLITE_INTEGER: write->bind(i + 1, read->col_int(i)); break;
          case SQLITE_FLOAT: write->bind(i + 1, read->col_double(i)); break;
          case SQLITE_TEXT: write->bind(i + 1, read->col_view(i)); break;
          default: write->bind_blob(i + 1, read->col_blob(i)); break;
        }
      }
      if (auto r = write->run(); !r) return Err(sql_error(r.error()));
    }
    // The candidate's digest reads rows not yet committed, which its own connection can see. Both
    // the count and the hash have to agree.
    auto a = digest(*src, row.name);
    if (!a) return Err(a.error());
    auto b = digest(*cand, row.name);
    if (!b) return Err(b.error());
    if (*a != *b) return Err(row.name + ": recovery digest mismatch");
    Json member = Json::object();
    member["rows"] = a->first;
    member["sha256"] = a->second;
    member["equal"] = true;
    tables[row.name] = std::move(member);
  }
  // 14. Indexes, triggers and views once the rows are in.
  for (const auto& row : schema) {
    // A trigger present during the copy would have fired on the inserts and could have changed the
    // rows.
    if (row.type == "table") continue;
    if (auto r = create_object(*cand, guard, row.type, row.name, row.sql); !r) return Err(r.error());
  }
  sqlite3_set_authorizer(cand->raw(), nullptr, nullptr);
  // 15.
  if (auto r = cand->exec("PRAGMA user_version = 2"); !r) return Err(sql_error(r.error()));
  if (auto r = cand->exec("COMMIT"); !r) return Err(sql_error(r.error()));
  // 16.
  if (auto r = checked(*cand, "PRAGMA quick_check"); !r) return Err(r.error());
  // Adds what quick_check leaves out, the match of index entries with their rows.
  if (auto r = checked(*cand, "PRAGMA integrity_check"); !r) return Err(r.error());
  // 17.
  { const Conn done = std::move(*cand); }
  // The connection is closed by now, so SQLite is done with the file before it gets its final
  // name. link fails if that name exists, and the scratch name is removed on return.
  const fs::path installed = output / "events.db";
  if (::link(candidate_path.c_str(), installed.c_str()) != 0) return Err(sys_text(errno));
  // 18.
  Json report = Json::object();
  report["source"] = text::utf8_lossy(source.native());
  report["output"] = text::utf8_lossy(installed.native());
  report["wal_bytes"] = static_cast<std::uint64_t>(wal_bytes);
  report["sqlite"] = sqlite3_libversion();
  report["tables"] = std::move(tables);
  report["ingest_cursor_rows"] = 0u;
  report["quick_check"] = "ok";
  report["integrity_check"] = "ok";
  report["live_installation"] = false;
  {
    const fs::path rj = output / "recovery.json";
    const std::string body = json_text::compact_dumps(report, false) + "\n";
    std::FILE* f = std::fopen(rj.c_str(), "wbx");
    if (!f) return Err(sys_text(errno));
    const bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // Kept because fclose may change errno; fclose can fail itself, as it writes out what is still
    // buffered.
    const int err = errno;
    if (std::fclose(f) != 0 || !ok) return Err(sys_text(ok ? errno : err));
  }
  // 19.
  for (const auto& [p, dir] : {std::pair{installed, false}, {output / "recovery.json", false}, {output, true}})
    if (auto r = sync_path(p, dir); !r) return Err(r.error());
  return report;
}

// Returns 0 for help or a finished recovery, 1 when recover refuses and 2 for wrong words. Words
// are taken in order, so an unknown one before --help ends the run first.
int run(std::span<const std::string> words, const CopyInputs& in) {
  std::optional<std::string> source, output;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--help") {
      std::fputs(
          "jiv doctor event recover --copy-store --source OFFLINE_DB --output NEW_DIRECTORY\n"
          "Copies DB and WAL into scratch, preserves all readable SQL tables and resets derived ingest cursors. "
          "Refuses live sources and existing output directories. Never installs the candidate.\n",
          stdout);
      return 0;
    }
    if (w == "--source" || w == "--output") {
      auto& slot = w == "--source" ? source : output;
      // The next word is the value whatever it is: --source --output x makes --output the source,
      // then stops at x. A flag in last place clears its slot, so it is reported as missing.
      if (i + 1 < words.size())
        slot = words[++i];
      else
        slot.reset();
      continue;
    }
    std::fprintf(stderr, "unknown copy recovery argument %s\n", text::utf8_lossy(w).c_str());
    return 2;
  }
  if (!source || !output) {
    std::fputs("--source and --output are required\n", stderr);
    return 2;
  }
  auto report = recover(*source, *output, in);
  if (!report) {
    std::fprintf(stderr, "copy recovery refused: %s\n", report.error().c_str());
    return 1;
  }
  const std::string line = json_text::compact_dumps(*report, false) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::event_cli::copy_recovery
