/*
 * Turns the lines of journal files into rows of a SQLite store, resuming each file where the
 * previous import stopped. An import opens the store, takes the write lock, then walks the sources
 * in order. For each file it compares the saved cursor with the size and the hash of the first
 * line, picks a starting offset, and feeds complete lines to the mapper and then to the
 * observation gate or the insert. Rows and cursors are committed together, so an offset is not
 * saved without the rows before it. Pruning runs after that commit, and the sync entry point adds
 * the handling of a corrupt store around the whole import.
 */
#include "journal/event_store/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "journal/event_store/lost_rows.h"
#include "journal/event_store/observation.h"
#include "journal/event_store/retention.h"
#include "os/private_mode/private_mode.h"
#include "os/safe_read/safe_read.h"

namespace jiv::event_store {

namespace fs = std::filesystem;
using json_text::Json;
using store_conn::Conn;
using store_conn::SqlError;

namespace {

std::string import_shown(const fs::path& p) { return p.string(); }

// The members every envelope writer sets; an object with none of them is a
// record some other writer keeps in the same file, not a damaged envelope.
bool looks_like_envelope(const Json& v) {
  // One member is enough, whatever its value: {"data":1} counts as an envelope and is later stored
  // as rejected with "no type", while {"note":1} is skipped as foreign.
  for (const char* k : {"type", "kind", "ts", "source", "data"})
    if (v.contains(k)) return true;
  return false;
}

// Carries the parsed object beside the row, so that one_line can read the data member and the
// identity without parsing the line a second time.
struct Mapped {
  MappedLine out;
  std::optional<Json> envelope;  // the parsed object, for accepted and late-rejected rows
};

// The checks run in a fixed order and the first failure names the reject reason. Fields read
// before the failure stay on the row, so a line with a bad ts still keeps its type and source.
Mapped map_line(std::string_view bytes, std::int64_t now_ms) {
  Mapped m;
  RowInput& row = m.out.row;
  row.line = text::valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
  // Set before any check, so that each rejected row has a time even when its own was never read.
  row.ts_ms = now_ms;
  auto parsed = json_text::parse(bytes);
  if (!parsed) {
    row.reject_reason = "corrupt json";
    return m;
  }
  if (!parsed->is_object() || !looks_like_envelope(*parsed)) {
    m.out.foreign = true;
    return m;
  }
  const Json& env = *parsed;
  auto str = [&](const char* k) -> const std::string* {
    auto it = env.find(k);
    return it != env.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* type = str("type");
  // The fallback also applies when "type" is present but not a string. An empty string is accepted
  // as a type.
  if (!type) type = str("kind");
  if (!type) {
    row.reject_reason = "no type";
    return m;
  }
  row.type = *type;
  if (const std::string* src = str("source")) row.source = *src;
  const std::string* ts = str("ts");
  std::optional<std::int64_t> ts_ms = ts ? parse_rfc3339_ms(*ts) : std::nullopt;
  if (!ts_ms) {
    row.reject_reason = "unparseable ts";
    m.envelope = std::move(*parsed);
    return m;
  }
  row.ts_ms = *ts_ms;
  if (auto d = env.find("data"); d != env.end() && d->is_object()) {
    if (auto s = d->find("scope"); s != d->end() && s->is_string()) row.scope = s->get<std::string>();
  }
  // The refused scope stays on the row, and ts_ms is already the line's own time by now.
  if (row.scope && !is_valid_event_scope(row.type, *row.scope))
    row.reject_reason = "scope is not a canonical team scope";
  // The move comes last because env and the pointers returned by str all refer into *parsed.
  m.envelope = std::move(*parsed);
  return m;
}

bool is_observed_type(std::string_view t) { return t == "guard_decision" || t == "advance_skipped"; }

struct Importer {
  const fs::path& store;
  Conn& c;
  std::int64_t now_ms;
  ImportReport& rep;
  // The connection's own insert, the one an append on it compiles too: taken
  // at the first line to store, so an import that finds no new line (nearly
  // every one) compiles nothing, and one that does shares it with the appends.
  store_conn::Stmt* insert = nullptr;

  // The busy flag is passed along so that a caller can still tell a locked database from other
  // failures after the text has been wrapped.
  StoreError importing(const fs::path& src, std::string_view err, bool busy = false) const {
    return StoreError{import_shown(store) + ": importing " + import_shown(src) + ": " + std::string(err), busy};
  }
  StoreError importing(const fs::path& src, const SqlError& e) const { return importing(src, e.message(), e.busy()); }

  // Brings one file up to date. A missing file is a success with nothing done, since the journal
  // and its companion are listed whether or not they exist; other stat failures end the import.
  Result<void, StoreError> file(const fs::path& src) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Err(StoreError{import_shown(src) + ": " + std::generic_category().message(errno)});
    }
    const auto dev = static_cast<std::int64_t>(st.st_dev);
    const auto ino = static_cast<std::int64_t>(st.st_ino);
    const auto size = static_cast<std::int64_t>(st.st_size);

    std::optional<std::vector<std::uint8_t>> cursor_head;
    std::int64_t cursor_offset = 0;
    {
      // The lookup sits in its own block so that the Rewind ends before the later statements run.
      // Device and inode are the key, so a renamed file still finds its row.
      auto look = c.cached("SELECT head_hash, \"offset\" FROM ingest_cursor WHERE dev = ?1 AND ino = ?2");
      if (!look) return Err(importing(src, look.error()));
      store_conn::Rewind rw(*look);
      (*look)->bind(1, dev).bind(2, ino);
      auto row = (*look)->step();
      if (!row) return Err(importing(src, row.error()));
      if (*row) {
        cursor_head = (*look)->col_blob(0);
        cursor_offset = (*look)->col_int(1);
      }
    }

    // The cheap path for an unchanged file: equal size alone could be a different file that reuses
    // the inode, so the first line must match as well. No line is read, and the cursor row gets
    // just a new updated_ms.
    if (cursor_head && cursor_offset >= 0 && cursor_offset == size) {
      auto head = read_head_hash(src);
      if (head && cursor_head->size() == head->size() && std::equal(head->begin(), head->end(), cursor_head->begin())) {
        if (auto r = c.run("UPDATE ingest_cursor SET updated_ms = ?3 WHERE dev = ?1 AND ino = ?2", dev, ino, now_ms);
            !r)
          return Err(importing(src, r.error()));
        return {};
      }
    }

    // A stored hash of another length, or an offset past the end of a file that has shrunk,
    // disqualifies the cursor, and reading then starts at zero.
    const bool cursor_sound = cursor_head && cursor_head->size() == 32 && cursor_offset >= 0 && cursor_offset <= size;
    auto same_head = [&](const std::array<std::uint8_t, 32>& h) {
      return cursor_head && cursor_head->size() == h.size() && std::equal(h.begin(), h.end(), cursor_head->begin());
    };

    // `bytes` holds the file from `base` on. A journal that grew under its old
    // first line is read from the newline before its cursor only: the whole
    // file would be read again on every import of a live journal.
    std::string bytes;
    // Offsets are kept as positions in the file, and base converts them to indexes into bytes.
    // With a cursor at 100, the tail is read from 99, so base is 99, bytes[0] is the newline at
    // 99, and the next line starts at index 1.
    std::size_t base = 0;
    std::array<std::uint8_t, 32> head{};
    bool tail_only = false;
    // An offset of zero has no newline before it, and cursor_offset - 1 would wrap around when
    // cast to unsigned.
    if (cursor_sound && cursor_offset > 0) {
      auto prefix = safe_read::read_regular_prefix(src, 262144);
      // A first line that does not end within this prefix gives npos, which leaves tail_only false
      // and leads to the full read below.
      std::size_t first_nl = prefix ? prefix->find('\n') : std::string::npos;
      if (first_nl != std::string::npos && same_head(sha256(std::string_view(*prefix).substr(0, first_nl)))) {
        auto span =
            safe_read::read_regular_span(src, static_cast<std::uint64_t>(cursor_offset - 1), safe_read::kStoreDocCap);
        // The cursor must still sit just past a newline, or the file was rewritten.
        if (span && !span->empty() && (*span)[0] == '\n') {
          bytes = std::move(*span);
          base = static_cast<std::size_t>(cursor_offset - 1);
          head = sha256(std::string_view(*prefix).substr(0, first_nl));
          tail_only = true;
        }
      }
    }
    if (!tail_only) {
      auto read = safe_read::read_regular(src, safe_read::kStoreDocCap);
      if (!read) {
        if (read.error().kind == safe_read::ReadError::Kind::missing) return {};  // rotated away meanwhile
        return Err(StoreError{read.error().message()});
      }
      bytes = std::move(*read);
      // Without a newline, find gives npos and the whole content is hashed. The cursor saved then
      // is at offset 0, so completing that line later loses nothing.
      head = sha256(std::string_view(bytes).substr(0, bytes.find('\n')));
    }
    const std::size_t last_nl = bytes.rfind('\n');
    // One past the last newline, which leaves an unfinished last line for a later import. In a
    // tail read bytes[0] is a newline, so end cannot fall below the cursor.
    const std::size_t end = last_nl == std::string::npos ? base : base + last_nl + 1;

    std::size_t start = 0;
    if (tail_only) {
      start = static_cast<std::size_t>(cursor_offset);
    } else if (cursor_sound && same_head(head) && cursor_offset <= static_cast<std::int64_t>(bytes.size())) {
      start = static_cast<std::size_t>(cursor_offset);
    }
    // A file rewritten under its old first line and cut short before the old
    // cursor cannot be trusted from there: read it again from the top (the
    // rows already stored are ignored by their hashes).
    if (start > end) start = 0;

    // The byte at end - 1 is a newline, so find succeeds for each pos below end. For "a\nbc\n" the
    // lines start at 0 and 2, and pos then reaches 5, which is end.
    for (std::size_t pos = start; pos < end;) {
      std::size_t eol = bytes.find('\n', pos - base) + base;
      std::string_view line(bytes.data() + (pos - base), eol - pos);
      pos = eol + 1;
      // One carriage return is dropped before hashing, so a CRLF copy of a line gets the same id
      // as the LF one.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      // A failure returns before the cursor is written, and the caller leaves without committing.
      JIV_TRY(one_line(src, line));
    }

    const std::vector<std::uint8_t> head_blob(head.begin(), head.end());
    // Runs even when no line was new. A rotated file's row also takes its new path here.
    auto up = c.cached(
        "INSERT INTO ingest_cursor (dev, ino, head_hash, \"offset\", path, updated_ms)\n"
        "    VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "    ON CONFLICT(dev, ino) DO UPDATE SET\n"
        "    head_hash = ?3, \"offset\" = ?4, path = ?5, updated_ms = ?6");
    if (!up) return Err(importing(src, up.error()));
    (*up)
        ->bind(1, dev)
        .bind(2, ino)
        .bind(3, head_blob)
        .bind(4, static_cast<std::int64_t>(end))
        .bind(5, import_shown(src));
    (*up)->bind(6, now_ms);
    if (auto r = (*up)->run(); !r) return Err(importing(src, r.error()));
    return {};
  }

  // Sends one line to one of three ends: skipped as foreign, held by the observation gate, or
  // inserted as an accepted or rejected row.
  Result<void, StoreError> one_line(const fs::path& src, std::string_view line) {
    rep.bytes_scanned += line.size() + 1;
    Mapped m = map_line(line, now_ms);
    if (m.out.foreign) {
      ++rep.foreign_lines;
      return {};
    }
    RowInput& row = m.out.row;
    // The hash covers the raw bytes, whereas row.line may have had invalid UTF-8 replaced, so
    // lines that differ in their broken bytes keep different ids.
    const auto digest = sha256(line);
    row.row_hash.assign(digest.begin(), digest.end());
    // Rejected rows bypass the gate. A row without a reject reason has passed all of map_line, so
    // m.envelope holds a value here.
    if (!row.reject_reason && is_observed_type(row.type)) {
      static const Json kNull;
      const Json* data = &kNull;
      if (auto d = m.envelope->find("data"); d != m.envelope->end()) data = &*d;
      auto held = observation::observation_gate(c, row.type, row.scope, *data, row.line, row.row_hash, row.ts_ms);
      if (!held) return Err(importing(src, held.error().message(), held.error().busy));
      if (*held) {
        ++rep.observed_lines;
        return {};
      }
    }
    // Counted before the insert, so a corrupt line read again adds to this count even though it
    // adds no row.
    if (row.reject_reason && *row.reject_reason == "corrupt json") ++rep.corrupt_json_lines;
    // Derived from the content alone, so reading a line again after a rewrite produces the same id
    // and the insert ignores it.
    row.event_id = "legacy:" + hex(digest);
    if (!insert) {
      auto cached = cached_events_insert(c);
      if (!cached) return Err(importing(src, cached.error()));
      insert = *cached;
    }
    store_conn::Rewind rewind(insert);
    // Corrupt lines and lines without a type have no envelope and are stored with an empty
    // identity.
    bind_v2_row(*insert, row, m.envelope ? identity_of(*m.envelope) : EventIdentity{});
    if (auto r = insert->run(); !r) return Err(importing(src, r.error()));
    // This is 0 when the insert was ignored as a duplicate and 1 when a row was added.
    rep.rows_inserted += static_cast<std::uint64_t>(c.changes());
    return {};
  }
};

std::optional<std::uint64_t> rotation_number(std::string_view suffix) {
  return text::parse_decimal<std::uint64_t>(suffix, text::DecimalForm{.plus = true});
}

}  // namespace

MappedLine map_row(std::string_view line, std::int64_t now_ms) { return map_line(line, now_ms).out; }

// A line that is not JSON gives false: it is stored as a corrupt row, not skipped.
bool foreign_line(std::string_view line) {
  auto v = json_text::parse(line);
  return v && (!v->is_object() || !looks_like_envelope(*v));
}

std::vector<fs::path> journal_sources(const fs::path& journal) {
  std::vector<std::pair<std::uint64_t, fs::path>> rotations;
  const fs::path dir = journal.parent_path();
  const std::string name = journal.filename().string();
  if (!dir.empty() && !name.empty()) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A directory that cannot be listed ends the loop without an error, and the journal and its
    // companion are still returned.
    for (; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().filename().string();
      // The length test comes first because it keeps the index name.size() within entry. For
      // "events.jsonl", the entry "events.jsonl.10" passes and leaves "10" to parse.
      if (entry.size() <= name.size() + 1 || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '.')
        continue;
      if (auto n = rotation_number(std::string_view(entry).substr(name.size() + 1)))
        rotations.emplace_back(*n, it->path());
    }
  }
  // Sorting by number puts 2 before 10, which a sort by file name would not.
  std::stable_sort(rotations.begin(), rotations.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& r : rotations) out.push_back(std::move(r.second));
  out.push_back(journal);
  out.push_back(fs::path(journal.string() + ".ephemeral"));
  return out;
}

Result<ImportReport, StoreError> import_sources(const fs::path& store, const std::vector<fs::path>& sources) {
  if (fs::path parent = store.parent_path(); !parent.empty()) {
    std::error_code ec;
    private_mode::create_private_directories(parent, ec);
    if (ec) return Err(StoreError{import_shown(store) + ": " + ec.message()});
  }
  JIV_ASSIGN_OR_RETURN(auto conn, open_store(store));
  Conn& c = conn;
  // A grown journal is inserted in one transaction whose index pages would
  // not fit SQLite's small default cache; re-reading them from the file
  // cost more than the inserts themselves.
  (void)c.exec("PRAGMA cache_size=-32768");
  // One time is used for the whole import: rejected rows, cursors, window expiry and pruning.
  const std::int64_t now_ms = time_text::now_unix_ms();
  auto at = [&](const SqlError& e) { return StoreError{import_shown(store) + ": " + e.message(), e.busy()}; };

  ImportReport rep;
  rep.store = store;
  {
    // The write lock is taken before any cursor is read, so two importers cannot start from the
    // same offset and both advance it.
    auto tx = store_conn::Txn::begin_immediate(c);
    if (!tx) return Err(at(tx.error()));
    Importer imp{store, c, now_ms, rep};
    for (const auto& src : sources) JIV_TRY(imp.file(src));
    if (auto r = observation::sweep_expired_windows(c, now_ms); !r)
      return Err(StoreError{import_shown(store) + ": " + r.error().message(), r.error().busy});
    if (auto r = tx->commit(); !r) return Err(at(r.error()));
  }
  // The import is already committed here, so an error from pruning does not undo the stored rows.
  if (auto r = prune(c, now_ms); !r)
    return Err(StoreError{import_shown(store) + ": " + r.error().message(), r.error().busy});
  return rep;
}

Result<ImportReport, StoreError> sync_sources(const fs::path& journal, const std::vector<fs::path>& sources) {
  JIV_ASSIGN_OR_RETURN(const fs::path store, try_store_path(journal));
  auto r = import_sources(store, sources);
  // Corruption is recognised by SQLite's own message texts. Other errors, busy ones included, go
  // back to the caller unchanged.
  if (!r) {
    const std::string& msg = r.error().text;
    if (msg.find("database disk image is malformed") != std::string::npos ||
        msg.find("file is not a database") != std::string::npos ||
        msg.find("malformed database schema") != std::string::npos)
      return Err(StoreError{refuse_corrupt_store(store, msg)});
  }
  return r;
}

Result<ImportReport, StoreError> import_all(const fs::path& journal) {
  return sync_sources(journal, journal_sources(journal));
}

}  // namespace jiv::event_store
