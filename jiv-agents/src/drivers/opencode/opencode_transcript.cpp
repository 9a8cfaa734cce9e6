/*
 * Finds SQLite session stores, lists their root sessions and renders one session as JSONL rows. A
 * listed session carries the path "store#id", which read() splits again to open the store and run
 * the parts query. The query returns a message's parts next to each other, and MessageRows
 * collects them until the message id changes, then writes the rows. Listing and reading open a
 * connection per store and call and treat a store that fails as empty, while probe() reports the
 * error.
 */
#include "drivers/opencode/opencode_transcript.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/json_text/top_fields.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_rows.h"
#include "os/env/env.h"

namespace fs = std::filesystem;

namespace jiv::opencode_transcript {

namespace {

using Json = json_text::Json;

// Owns a connection for one scope. sqlite3_close refuses while a statement is still open, so a
// Stmt must be declared after its Conn and is then destroyed first.
struct Conn {
  sqlite3* db = nullptr;
  ~Conn() {
    if (db) sqlite3_close(db);
  }
};

// Owns a prepared statement. The handle stays null when preparing fails, and nothing is finalized
// then.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() {
    if (st) sqlite3_finalize(st);
  }
};

// Copies the text by its byte count, so an embedded NUL does not cut it short. NULL and other
// types give nothing instead of being converted.
std::optional<std::string> column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

std::optional<std::int64_t> column_int(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(st, i);
}

// Whether `dir` is `base` or lies below it, compared component by component.
bool is_within(const fs::path& dir, const fs::path& base) {
  // The walk stops at the first difference or at the shorter path's end, and base contains dir if
  // base was used up. So /w/app contains /w/app/sub but not /w/apple, which a plain string prefix
  // would let in.
  auto [b, d] = std::mismatch(base.begin(), base.end(), dir.begin(), dir.end());
  return b == base.end();
}

// Milliseconds are cut to whole seconds, and negative times count as the epoch: 1740830405999
// gives 2025-03-01T12:00:05Z.
std::string timestamp(std::int64_t ms) {
  const std::int64_t secs = std::max<std::int64_t>(ms, 0) / 1000;
  // Past year 9999 the calendar form has no text.
  if (secs > 253402300799) return "";
  // The messages of a session come in bursts within one second; the text of
  // the last second is kept rather than formatted again.
  thread_local std::int64_t last_secs = -1;
  thread_local std::string last_text;
  if (secs != last_secs) {
    last_text = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs));
    last_secs = secs;
  }
  return last_text;
}

// Broken JSON and valid JSON that is not an object come out the same, so callers need a single
// test before looking up members.
std::optional<Json> parsed(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

}  // namespace

fs::path stores_dir() {
  fs::path base;
  // A variable that is set but empty counts as unset and falls through to HOME.
  if (auto x = env::var("XDG_DATA_HOME"); x && !x->empty())
    base = *x;
  else if (auto home = env::var("HOME"))
    base = fs::path(*home) / ".local" / "share";
  else
    base = ".";
  return base / "opencode";
}

std::vector<fs::path> opencode_stores() {
  // The named path is returned without a look at the disk; a missing file shows up later, as an
  // error from probe() or as an empty listing.
  if (auto db = env::var("OPENCODE_DB"); db && !db->empty()) return {fs::path(*db)};
  std::vector<fs::path> out;
  std::error_code ec;
  // With an error code the iterator does not throw, so a data directory that does not exist simply
  // means no stores.
  fs::directory_iterator it(stores_dir(), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Eleven is the length of "opencode" plus ".db". The bound keeps prefix and suffix from
    // overlapping and the subtraction below from wrapping on short names.
    if (!text::valid_utf8(name) || name.size() < 11 || name.rfind("opencode", 0) != 0) continue;
    if (name.compare(name.size() - 3, 3, ".db") != 0) continue;
    std::error_code fe;
    // Drops directories that happen to carry a matching name.
    if (!fs::is_regular_file(it->path(), fe)) continue;
    out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result, and the order of sessions with equal
  // times, repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// On success the caller owns the handle and must close it. The read-only flag also keeps SQLite
// from creating a missing file.
Result<sqlite3*, std::string> open_read_only(const fs::path& store) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It holds the message, which is
    // copied before the handle is closed.
    std::string err = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close(db);
    return Err(fmt::format("{}: {}", store.string(), err));
  }
  // Another process may be writing to the store; the wait lets a short lock pass instead of
  // failing the query at once.
  if (sqlite3_busy_timeout(db, 2000) != SQLITE_OK) {
    std::string err = sqlite3_errmsg(db);
    sqlite3_close(db);
    return Err(fmt::format("{}: {}", store.string(), err));
  }
  return db;
}

void push_row(std::string& out, const Json& row) {
  out += json_text::compact_dumps(row, false);
  out += '\n';
}

namespace {

// The text member `key` of an object, unless it is absent or not text.
const std::string* text_ref(const Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// One user row, written as the compact text of {"type":"user",["isMeta":true,]
// "timestamp":ts,"message":{"role":"user","content":text}} and a line feed,
// without building the value first.
void push_user_row(std::string& out, bool meta, std::string_view ts, std::string_view content) {
  out += meta ? R"({"type":"user","isMeta":true,"timestamp":)" : R"({"type":"user","timestamp":)";
  json_text::append_compact_string(out, ts, false);
  out += R"(,"message":{"role":"user","content":)";
  json_text::append_compact_string(out, content, false);
  out += "}}\n";
}

}  // namespace

namespace {

// The rows of one message, gathered a part at a time as the query hands them
// over (each part read from the statement's own text, never copied whole).
class MessageRows {
 public:
  // A message whose data is not a JSON object writes nothing, and its parts are not read.
  void start(std::string_view message_data) {
    // One object serves message after message, so whatever the last one gathered is cleared here,
    // or it would show up in the next message's rows.
    plain_.clear();
    any_plain_ = false;
    synthetic_.clear();
    tools_ = 0;
    first_ms_.reset();
    // Most documents are plain and read as views of their text; any other is parsed whole.
    if (doc_.read(message_data)) {
      valid_ = true;
      const Node* role = doc_.string_member(PlainDoc::kRoot, "role");
      // The role is reduced to a flag at once, since the same doc_ is read again for every part.
      user_ = role && PlainDoc::text_is(*role, "user");
      return;
    }
    auto msg = parsed(message_data);
    valid_ = msg.has_value();
    const std::string* role = valid_ ? text_ref(*msg, "role") : nullptr;
    user_ = role && *role == "user";
  }

  // Each part is read once; its text is kept for the user rows, and a tool
  // call is only counted, since every tool row reads the same.
  void part(std::string_view data, std::int64_t created_ms) {
    // The parts query gives each part the time of its message, so the first one stands for all.
    if (!first_ms_) first_ms_ = created_ms;
    if (!valid_) return;
    if (doc_.read(data)) {
      const Node* type = doc_.string_member(PlainDoc::kRoot, "type");
      if (!type) return;
      // Tools are counted before the role is looked at: they yield rows in any message, while text
      // matters only in user messages.
      if (PlainDoc::text_is(*type, "tool")) {
        ++tools_;
        return;
      }
      if (!user_ || !PlainDoc::text_is(*type, "text")) return;
      const Node* text = doc_.string_member(PlainDoc::kRoot, "text");
      if (!text) return;
      const auto syn = doc_.member(PlainDoc::kRoot, "synthetic");
      // Only the bare literal true marks a part as synthetic. The string "true" or the number 1
      // leaves it plain, as in the whole parse below.
      const bool synthetic = syn && doc_.node(*syn).kind == Node::Other && doc_.node(*syn).raw == "true";
      // Synthetic texts are kept apart, one row each, and need their own copy. Plain text without
      // escapes is appended straight from the view, which saves a temporary string.
      if (synthetic)
        synthetic_.push_back(PlainDoc::text_of(*text));
      else if (text->escaped)
        add_plain(PlainDoc::text_of(*text));
      else
        add_plain(text->raw);
      return;
    }
    // The slower road must take the same decisions as the one above, because which road a part
    // takes depends only on how its JSON is written.
    auto p = parsed(data);
    if (!p) return;
    const std::string* type = text_ref(*p, "type");
    if (!type) return;
    if (*type == "tool") {
      ++tools_;
      return;
    }
    if (!user_ || *type != "text") return;
    auto t = p->find("text");
    if (t == p->end() || !t->is_string()) return;
    auto syn = p->find("synthetic");
    std::string& text = t->get_ref<std::string&>();
    if (syn != p->end() && syn->is_boolean() && syn->get<bool>())
      synthetic_.push_back(std::move(text));
    else
      add_plain(text);
  }

  // Rows come out by kind, not in part order: the plain texts joined in one row, a meta row per
  // synthetic text, then the tool rows. Parts "one", synthetic "meta", "three" and a tool give
  // "one\nthree", "meta" and one tool row.
  void finish(std::string& out) const {
    if (!valid_) return;
    if (any_plain_ || !synthetic_.empty()) {
      const std::string ts = timestamp(first_ms_.value_or(0));
      if (any_plain_) push_user_row(out, false, ts, plain_);
      for (const auto& t : synthetic_) push_user_row(out, true, ts, t);
    }
    // Every tool call reads the same: the row carries neither the tool's name nor a time.
    static const std::string tool_row = [] {
      std::string r;
      push_row(r,
               Json{{"type", "assistant"}, {"message", Json{{"content", Json::array({Json{{"type", "tool_use"}}})}}}});
      return r;
    }();
    for (std::size_t i = 0; i < tools_; ++i) out += tool_row;
  }

 private:
  using PlainDoc = json_text::PlainDoc;
  using Node = PlainDoc::Node;

  // The flag is tested instead of the text being empty, so an empty first part still gets its line
  // feed: "" and "a" give "\na".
  void add_plain(std::string_view text) {
    if (any_plain_) plain_ += '\n';
    plain_ += text;
    any_plain_ = true;
  }

  PlainDoc doc_;
  bool valid_ = false;
  bool user_ = false;
  std::string plain_;
  // Tells a message with one empty text, which gets a row, from a message with no plain text,
  // which gets none.
  bool any_plain_ = false;
  std::vector<std::string> synthetic_;
  std::size_t tools_ = 0;
  std::optional<std::int64_t> first_ms_;
};

// A text column as a view of the statement's own bytes, valid until the next step.
std::optional<std::string_view> column_view(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The byte count is asked for after the text, so it measures the UTF-8 form just fetched.
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
}

}  // namespace

// Goes through the same class as read(), so rows made from parts in memory match those made from a
// store.
void render_message(std::string& out, std::string_view message_data,
                    const std::vector<std::pair<std::string, std::int64_t>>& parts) {
  MessageRows rows;
  rows.start(message_data);
  for (const auto& [data, ms] : parts) rows.part(data, ms);
  rows.finish(out);
}

std::vector<SessionFile> OpencodeSource::sessions(std::uint32_t days) const {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A clock set before 1970 gives no usable time, and the age test is then left out.
  return sessions_at(days, now >= 0 ? std::optional<std::int64_t>(now) : std::nullopt);
}

std::vector<SessionFile> OpencodeSource::sessions_at(std::uint32_t days, std::optional<std::int64_t> now) const {
  // Widened before multiplying; in 32 bits the product would wrap from 49,711 days on.
  const std::int64_t window = static_cast<std::int64_t>(days) * 86400;
  std::vector<SessionFile> out;
  for (const auto& store : stores) {
    auto db = open_read_only(store);
    // A store that cannot be opened or lacks the tables is passed over, so the sessions of the
    // other stores are still listed.
    if (!db) continue;
    Conn conn{*db};
    Stmt q;
    if (sqlite3_prepare_v2(conn.db, kSessionsQuery, -1, &q.st, nullptr) != SQLITE_OK) continue;
    while (sqlite3_step(q.st) == SQLITE_ROW) {
      auto id = column_text(q.st, 0);
      auto updated = column_int(q.st, 2);
      auto size = column_int(q.st, 3);
      // A NULL directory is acceptable, whereas a directory of some other type marks the row as
      // malformed. The type is taken before the text is read.
      const bool dir_null = sqlite3_column_type(q.st, 1) == SQLITE_NULL;
      auto dir = column_text(q.st, 1);
      if (!id || !updated || !size || (!dir_null && !dir)) continue;
      const std::int64_t mtime = std::max<std::int64_t>(*updated, 0) / 1000;
      // A session exactly as old as the window stays: with one day, 86400 seconds is listed and
      // 86401 is not. An update time in the future counts as age 0.
      if (days > 0 && now && std::max<std::int64_t>(*now - mtime, 0) > window) continue;
      // With a filter set, a session without a directory cannot match. A filter that is present
      // but empty matches nothing, unlike no filter at all.
      if (cwd_filter) {
        if (!dir) continue;
        const fs::path d(*dir);
        if (std::none_of(cwd_filter->begin(), cwd_filter->end(), [&](const fs::path& b) { return is_within(d, b); }))
          continue;
      }
      out.push_back({store.string() + "#" + *id, *id, mtime, static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0))});
    }
  }
  // Stable, so sessions updated in the same second keep the order of their stores and query rows.
  std::stable_sort(out.begin(), out.end(), [](const SessionFile& a, const SessionFile& b) { return a.mtime > b.mtime; });
  return out;
}

std::string OpencodeSource::read(std::string_view path_in) const {
  const std::string path = text::utf8_lossy(path_in);
  // The last '#' divides the path, so the store's own path may contain one.
  const auto hash = path.rfind('#');
  if (hash == std::string::npos) return "";
  const std::string store = path.substr(0, hash), sid = path.substr(hash + 1);
  auto db = open_read_only(store);
  if (!db) return "";
  Conn conn{*db};
  Stmt q;
  if (sqlite3_prepare_v2(conn.db, kPartsQuery, -1, &q.st, nullptr) != SQLITE_OK) return "";
  // Bound as a value with its length, so quotes in the id need no escaping. SQLITE_TRANSIENT makes
  // SQLite take its own copy.
  sqlite3_bind_text(q.st, 1, sid.data(), static_cast<int>(sid.size()), SQLITE_TRANSIENT);
  std::string out;
  std::string current;
  bool started = false;
  MessageRows rows;
  while (sqlite3_step(q.st) == SQLITE_ROW) {
    // Types first: reading a column as text converts it in place.
    if (sqlite3_column_type(q.st, 3) != SQLITE_INTEGER) continue;
    auto mid = column_view(q.st, 0);
    auto mdata = column_view(q.st, 1);
    auto pdata = column_view(q.st, 2);
    // A row with a wrongly typed column is skipped alone; the rest of its message is still
    // rendered.
    if (!mid || !mdata || !pdata) continue;
    // The query orders by time and then message id, so a message's parts are adjacent and a new id
    // means the previous message is complete. The flag covers the first row, when there is nothing
    // to finish.
    if (!started || current != *mid) {
      if (started) rows.finish(out);
      started = true;
      // The id is copied because the view dies with the next step, while the comparison needs it
      // then.
      current.assign(*mid);
      rows.start(*mdata);
    }
    rows.part(*pdata, sqlite3_column_int64(q.st, 3));
  }
  // No further row announces the end of the last message, so it is written here.
  if (started) rows.finish(out);
  return out;
}

// The rendered rows have Claude's shape, so the count is left to the reader for those rows.
std::uint64_t OpencodeSource::tool_uses(std::string_view rendered) const { return claude_rows::tool_uses(rendered); }

// Preparing a query without running it is enough to find a missing table or column. The first
// store that fails ends the check with its error, in contrast to the listing, which skips it.
Result<void, std::string> OpencodeSource::probe() const {
  if (stores.empty()) return Err(fmt::format("no opencode store under {}", stores_dir().string()));
  for (const auto& store : stores) {
    auto db = open_read_only(store);
    if (!db) return Err(db.error());
    Conn conn{*db};
    for (const char* sql : {kSessionsQuery, kPartsQuery}) {
      Stmt q;
      if (sqlite3_prepare_v2(conn.db, sql, -1, &q.st, nullptr) != SQLITE_OK)
        return Err(fmt::format("{}: {}", store.string(), sqlite3_errmsg(conn.db)));
    }
  }
  return {};
}

}  // namespace jiv::opencode_transcript
