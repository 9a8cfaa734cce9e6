/*
 * Folds agent transcripts into hourly activity counts and a list of complaints about slowness,
 * reading only what was appended since the last run. fold takes a lock, loads the JSON cache,
 * lists the transcripts newest first and visits each. A cursor per path records how far the file
 * was read and a hash of its head, which reveals a replaced file. Counts and cursors share one
 * cache and must be saved together, or lines would be counted twice or lost. An optional byte
 * budget ends reading early and leaves the rest pending.
 */
#include "session/activity_fold/activity_fold.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/digest/sha256.h"
#include "base/json_text/strict.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/provenance/bus_index.h"
#include "evidence/provenance/turns.h"
#include "evidence/sources/sources.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "session/bash_census/bash_census.h"

namespace jiv::activity_fold {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

constexpr std::uint64_t kHeadCap = 4096;
constexpr std::uint64_t kPiece = 8 * 1024 * 1024;
constexpr std::int64_t kDay = 86400;
// A turn of 1999 code points is still considered and one of 2000 is skipped whole; what is stored
// is then cut to its first 240.
constexpr std::size_t kSlowTextMax = 1999;
constexpr std::size_t kSlowTextKept = 240;
// The cache holds a cursor per transcript and every complaint found: large, but a
// state document; past this it is taken as unreadable and rebuilt.
constexpr std::size_t kCacheCap = safe_read::kStateDocCap;
// Windows past a century are clamped: the cutoff must stay a representable time.
constexpr std::uint64_t kMaxWindowDays = 36500;
// The lock is waited for as long as the other fold runs.
constexpr auto kLockWait = std::chrono::hours(24 * 365);

// Local statics: compiled on first use, once, however many threads ask.
const regex::Regex& run_re() {
  static const regex::Regex re =
      *regex::Regex::compile(R"(\b(cargo (?:test|nextest|build|clippy|check)|pytest|jiv test|jiv doctor test)\b)");
  return re;
}
// Works on the raw line without parsing it, and captures a form such as 2024-05-01T13, the same as
// hour_string gives. The fixed width lets hours be compared as plain strings.
const regex::Regex& hour_re() {
  static const regex::Regex re = *regex::Regex::compile(R"("timestamp":"(\d{4}-\d\d-\d\dT\d\d))");
  return re;
}
const regex::Regex& slow_re() {
  static const regex::Regex re = *regex::Regex::compile(
      R"(\b(slow|slowed|slowing|crushing|laggy|lagging|hanging|frozen|freezing|sluggish)\b)", regex::flag::caseless);
  return re;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts. The input must be valid UTF-8 for the result to be exact.
std::uint64_t code_points(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::int64_t epoch_secs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ---- the cache's JSON form ----

// The member `key` of an object record, or element `index` of an array record.
Result<const Json*, std::string> member(const Json& rec, std::string_view what, const char* key, std::size_t index,
                                        bool optional = false) {
  if (rec.is_object()) {
    auto it = rec.find(key);
    if (it != rec.end()) return &*it;
  } else if (rec.is_array()) {
    if (index < rec.size()) return &rec[index];
  } else {
    return Err(fmt::format("{}: expected an object or array, found {}", what, json_text::found_word(rec)));
  }
  // An absent optional member is a success holding a null pointer, so the caller must test it
  // before use.
  if (optional) return static_cast<const Json*>(nullptr);
  return Err(fmt::format("{}: missing {}", what, key));
}

Result<std::uint64_t, std::string> as_u64(const Json* v, std::string_view what, const char* key) {
  if (!v->is_number_unsigned())
    return Err(fmt::format("{}.{}: expected an unsigned integer, found {}", what, key, json_text::found_word(*v)));
  return v->get<std::uint64_t>();
}

Result<std::string, std::string> as_string(const Json* v, std::string_view what, const char* key) {
  if (!v->is_string()) return Err(fmt::format("{}.{}: expected a string, found {}", what, key, json_text::found_word(*v)));
  return v->get<std::string>();
}

// Leaves the enclosing function on error, so it fits only functions whose error type is a string.
// The do-while keeps r_ local and makes the macro a single statement.
#define TRY_ASSIGN(lhs, expr)                 \
  do {                                        \
    auto r_ = (expr);                         \
    if (!r_) return Err(std::move(r_.error())); \
    lhs = std::move(*r_);                     \
  } while (0)

// The numbers passed to member are positions for the array form: [120, "ab", 4096, null] reads
// like the object with offset 120, head "ab" and head_len 4096. A missing last_hour and a null one
// both leave it unset.
Result<Cursor, std::string> decode_cursor(const Json& rec, const std::string& what) {
  Cursor c;
  const Json* v = nullptr;
  TRY_ASSIGN(v, member(rec, what, "offset", 0));
  TRY_ASSIGN(c.offset, as_u64(v, what, "offset"));
  TRY_ASSIGN(v, member(rec, what, "head", 1));
  TRY_ASSIGN(c.head, as_string(v, what, "head"));
  TRY_ASSIGN(v, member(rec, what, "head_len", 2));
  TRY_ASSIGN(c.head_len, as_u64(v, what, "head_len"));
  TRY_ASSIGN(v, member(rec, what, "last_hour", 3, true));
  if (v && !v->is_null()) {
    std::string h;
    TRY_ASSIGN(h, as_string(v, what, "last_hour"));
    c.last_hour = std::move(h);
  }
  return c;
}

Result<HourCounts, std::string> decode_hour(const Json& rec, const std::string& what) {
  HourCounts h;
  // Keys and slots are paired by position, and the same index addresses the array form. Reordering
  // either list alone would put counts in the wrong field.
  const char* keys[] = {"claude", "subagent", "codex", "cargo", "pytest"};
  std::uint64_t* slots[] = {&h.claude, &h.subagent, &h.codex, &h.cargo, &h.pytest};
  for (std::size_t i = 0; i < 5; ++i) {
    const Json* v = nullptr;
    TRY_ASSIGN(v, member(rec, what, keys[i], i));
    TRY_ASSIGN(*slots[i], as_u64(v, what, keys[i]));
  }
  return h;
}

Result<Slowdown, std::string> decode_slowdown(const Json& rec, const std::string& what) {
  Slowdown s;
  const char* keys[] = {"ts", "session", "harness", "text"};
  std::string* slots[] = {&s.ts, &s.session, &s.harness, &s.text};
  for (std::size_t i = 0; i < 4; ++i) {
    const Json* v = nullptr;
    TRY_ASSIGN(v, member(rec, what, keys[i], i));
    TRY_ASSIGN(*slots[i], as_string(v, what, keys[i]));
  }
  return s;
}

Result<const Json*, std::string> container(const Json& top, const char* key, std::size_t index, bool want_object) {
  const Json* v = nullptr;
  TRY_ASSIGN(v, member(top, "cache", key, index));
  if (want_object ? !v->is_object() : !v->is_array())
    return Err(fmt::format("cache.{}: expected {}, found {}", key, want_object ? "an object" : "an array",
                           json_text::found_word(*v)));
  return v;
}

// The stored version, read before the rest so that another version's layout is
// reported as that version and not as a parse fault.
Result<std::uint64_t, std::string> stored_version(const Json& top) {
  const Json* v = nullptr;
  TRY_ASSIGN(v, member(top, "cache", "version", 0));
  return as_u64(v, "cache", "version");
}

}  // namespace

Result<CacheFile, std::string> decode_cache(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().text);
  const Json& top = parsed->value;
  std::uint64_t version = 0;
  TRY_ASSIGN(version, stored_version(top));
  CacheFile out;
  // Checked before narrowing: 4294967297 would otherwise wrap to 1 and pass as the supported
  // version.
  if (version > std::numeric_limits<std::uint32_t>::max())
    return Err(fmt::format("cache.version: {} is out of range", version));
  out.version = static_cast<std::uint32_t>(version);
  // Another version is a success with only the version filled in, so that load_cache can name it
  // in the reset reason.
  if (version != 1) return out;
  const Json* cursors = nullptr;
  TRY_ASSIGN(cursors, container(top, "cursors", 1, true));
  for (const auto& [key, rec] : cursors->items()) {
    Cursor c;
    TRY_ASSIGN(c, decode_cursor(rec, "cursors." + key));
    out.cursors[key] = std::move(c);
  }
  const Json* hours = nullptr;
  TRY_ASSIGN(hours, container(top, "hours", 2, true));
  for (const auto& [key, rec] : hours->items()) {
    HourCounts h;
    TRY_ASSIGN(h, decode_hour(rec, "hours." + key));
    out.hours[key] = h;
  }
  const Json* slowdowns = nullptr;
  TRY_ASSIGN(slowdowns, container(top, "slowdowns", 3, false));
  for (std::size_t i = 0; i < slowdowns->size(); ++i) {
    Slowdown s;
    TRY_ASSIGN(s, decode_slowdown((*slowdowns)[i], fmt::format("slowdowns[{}]", i)));
    out.slowdowns.push_back(std::move(s));
  }
  return out;
}

#undef TRY_ASSIGN

// Writes records as objects, although decode_cache also takes arrays. An unset last_hour becomes
// null, which decode_cursor reads back as unset.
std::string encode_cache(const CacheFile& cache) {
  Json cursors = Json::object();
  for (const auto& [key, c] : cache.cursors)
    cursors[key] = Json{{"offset", c.offset},
                        {"head", c.head},
                        {"head_len", c.head_len},
                        {"last_hour", c.last_hour ? Json(*c.last_hour) : Json(nullptr)}};
  Json hours = Json::object();
  for (const auto& [key, h] : cache.hours)
    hours[key] = Json{{"claude", h.claude}, {"subagent", h.subagent}, {"codex", h.codex}, {"cargo", h.cargo},
                      {"pytest", h.pytest}};
  Json slowdowns = Json::array();
  for (const auto& s : cache.slowdowns)
    slowdowns.push_back(Json{{"ts", s.ts}, {"session", s.session}, {"harness", s.harness}, {"text", s.text}});
  Json top = Json::object();
  top["version"] = cache.version;
  top["cursors"] = std::move(cursors);
  top["hours"] = std::move(hours);
  top["slowdowns"] = std::move(slowdowns);
  try {
    return top.dump();
  } catch (const std::exception&) {
    // A key or text that is not UTF-8: the next run reads this as unparseable and starts afresh.
    return "{}";
  }
}

Json receipt_json(const FoldReceipt& r) {
  return Json{{"files_read", r.files_read},       {"bytes_read", r.bytes_read}, {"pending_files", r.pending_files},
              {"pending_bytes", r.pending_bytes}, {"replaced", r.replaced},
              {"cache_reset", r.cache_reset ? Json(*r.cache_reset) : Json(nullptr)}};
}

// The hour is in UTC. floor matters before 1970: half a second before the epoch becomes -1 and
// gives 1969-12-31T23, where a truncating cast would give 0 and the next day.
std::string hour_string(std::chrono::system_clock::time_point t) {
  const std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H", &tm);
  return buf;
}

// Hashes the first n bytes, at most 4096, or fewer if the file ends sooner. Nothing is returned
// when the file cannot be opened or read. A later check must pass the same n as the first, since a
// file grown from 100 to 5000 bytes matches its old hash only over those 100.
std::optional<std::string> head_sample(const fs::path& path, std::uint64_t n) {
  auto fd = safe_read::open_regular(path, O_RDONLY, 0);
  if (!fd) return std::nullopt;
  const std::size_t want = static_cast<std::size_t>(std::min(n, kHeadCap));
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t r = ::read(*fd, buf.data() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(*fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(*fd);
  buf.resize(got);
  return digest::hex(digest::sha256(buf));
}

// Counts each match, not each command: "cargo build && cargo test" adds two to cargo. Whatever
// does not start with "cargo" goes to pytest, "jiv test" included. An hour's record is created
// only once something matches.
void count_runs(std::string_view text, const std::string& hour, Hours& hours) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = run_re().find(text, at);
    if (!m || !*m) return;
    HourCounts& h = hours[hour];
    if ((*m)->str().starts_with("cargo"))
      ++h.cargo;
    else
      ++h.pytest;
    // Steps one byte past an empty match, without which the loop would find it forever.
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
}

// Gives the text in which to look for runs, or nothing when the row is not one of three call
// types. The first of input, arguments and action that is present wins. A value that is not a
// string is dumped as JSON, with bad UTF-8 replaced so that the dump does not throw.
std::optional<std::string> codex_row_call_text(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto p = row.find("payload");
  if (p == row.end() || !p->is_object()) return std::nullopt;
  auto t = p->find("type");
  if (t == p->end() || !t->is_string()) return std::nullopt;
  const auto& type = t->get_ref<const std::string&>();
  if (type != "function_call" && type != "custom_tool_call" && type != "local_shell_call") return std::nullopt;
  for (const char* key : {"input", "arguments", "action"}) {
    auto v = p->find(key);
    if (v == p->end()) continue;
    if (v->is_string()) return v->get<std::string>();
    return v->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return std::nullopt;
}

namespace {

// One run of the fold: the state it works on and what it has counted.
class Run {
 public:
  Run(CacheFile& cache, FoldReceipt& receipt, const provenance::BusIndex& bus, std::string cutoff_hour,
      std::optional<std::uint64_t> max_bytes)
      : cache_(cache), receipt_(receipt), bus_(bus), cutoff_hour_(std::move(cutoff_hour)), max_bytes_(max_bytes) {
    // Complaints already in the cache count as seen, so meeting the same turn again adds no second
    // entry.
    for (const auto& s : cache_.slowdowns) seen_.emplace(s.session, s.ts);
  }

  void visit(const Listed& l) {
    const std::string key = l.path.string();
    Cursor c;
    auto found = cache_.cursors.find(key);
    if (found == cache_.cursors.end()) {
      // The sampled length is stored with the hash. A file first seen at 100 bytes keeps head_len
      // 100, so later appends do not look like a replacement. If the sample fails, no cursor is
      // saved and the whole size is reported as pending.
      const std::uint64_t n = std::min(l.size, kHeadCap);
      auto h = head_sample(l.path, n);
      if (!h) {
        ++receipt_.pending_files;
        receipt_.pending_bytes += l.size;
        return;
      }
      c = Cursor{0, std::move(*h), n, std::nullopt};
    } else {
      c = found->second;
      auto s = head_sample(l.path, c.head_len);
      // A size below the offset, say 3000 against 5000, means the bytes already read are gone,
      // even if the head still matches.
      if (!s || l.size < c.offset || *s != c.head) {
        // Another file now stands at this path: what it holds counts as folded,
        // so only what is appended to it later is read.
        ++receipt_.replaced;
        c = Cursor{l.size, s.value_or(std::string()), c.head_len, c.last_hour};
      }
    }
    // The cursor is saved even if the budget is spent and nothing was read, and files_read goes up
    // all the same.
    if (under_budget() && c.offset < l.size) read(l, c);
    cache_.cursors[key] = c;
    ++receipt_.files_read;
    // Covers both a spent budget and an unfinished last line: a size of 1000 with the last newline
    // ending at 940 leaves 60 bytes pending.
    if (c.offset < l.size) {
      ++receipt_.pending_files;
      receipt_.pending_bytes += l.size - c.offset;
    }
  }

 private:
  bool under_budget() const { return !max_bytes_ || receipt_.bytes_read < *max_bytes_; }

  void read(const Listed& l, Cursor& c) {
    auto opened = safe_read::open_regular(l.path, O_RDONLY, 0);
    if (!opened) return;
    const int fd = *opened;
    // One piece buffer serves every file of the run.
    if (buf_.size() != kPiece) buf_.assign(kPiece, '\0');
    // The subtraction cannot wrap or give zero, because visit calls this only while under_budget
    // holds.
    std::uint64_t remaining =
        max_bytes_ ? *max_bytes_ - receipt_.bytes_read : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t consumed = 0;
    std::optional<std::string> hour = c.last_hour;
    for (;;) {
      // Each piece starts just after the last line folded, so a tail cut off by the piece boundary
      // is read again in full. If the last newline of an 8388608-byte piece ends at 8000000, the
      // next piece begins there.
      const std::uint64_t pos = c.offset + consumed;
      // Reading stops at the size seen when the file was listed; bytes appended since then are
      // left to a later run.
      const std::uint64_t want = std::min(l.size - pos, remaining);
      const std::size_t piece = static_cast<std::size_t>(std::min(want, kPiece));
      if (::lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0) break;
      std::size_t got = 0;
      while (got < piece) {
        ssize_t r = ::read(fd, buf_.data() + got, piece - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      if (got == 0) break;
      std::string_view bytes(buf_.data(), got);
      std::size_t take = 0;
      if (auto nl = bytes.rfind('\n'); nl != std::string_view::npos) {
        take = nl + 1;
      } else if (want >= kPiece && got == kPiece) {
        take = kPiece;  // a line longer than a piece is folded piece by piece
      } else {
        break;  // an unfinished last line waits for a later run
      }
      fold_text(l, text::utf8_lossy(bytes.substr(0, take)), hour);
      receipt_.bytes_read += take;
      consumed += take;
      if (pos + take >= l.size) break;
      remaining -= take;
      if (remaining == 0) break;
    }
    // Each exit from the loop comes through here, so a read error still keeps the lines already
    // folded. Offset and hour must advance together, or the next run would count an hour again.
    c.offset += consumed;
    c.last_hour = hour;
    ::close(fd);
  }

  void fold_text(const Listed& l, const std::string& text, std::optional<std::string>& hour) {
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      // Text without a final newline comes from a line longer than a piece; what there is gets
      // folded as a line.
      if (nl == std::string::npos) nl = text.size();
      std::string_view line(text.data() + at, nl - at);
      at = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      fold_line(l, line, hour);
    }
  }

  void fold_line(const Listed& l, std::string_view line, std::optional<std::string>& running) {
    auto m = hour_re().find(line);
    if (!m || !*m) return;
    const std::string hour(*(*m)->group(1));
    // Lines without a timestamp or older than the cutoff stop before touching the counts, yet
    // their bytes are consumed.
    if (hour < cutoff_hour_) return;
    // A transcript counts once per hour, and only when the hour moves forward: lines at 09, 09, 10
    // and 09 add one to 09 and one to 10. The running hour is kept in the cursor, so a later run
    // does not count it again.
    if (!running || hour > *running) {
      HourCounts& h = cache_.hours[hour];
      ++(l.kind == Kind::Claude ? h.claude : l.kind == Kind::Subagent ? h.subagent : h.codex);
      running = hour;
    }
    // Subagent transcripts add to activity only; their commands and user turns are not looked at.
    if (l.kind == Kind::Subagent) return;
    // Holds the parsed Codex row so that the check for user turns below need not parse it again.
    std::optional<Json> row;
    if (l.kind == Kind::Claude) {
      if (line.find("\"tool_use\"") != std::string_view::npos)
        for (const auto& cmd : bash_census::commands_in_line(line)) count_runs(cmd, hour, cache_.hours);
    } else {
      row = json_text::parse(line);
      if (row)
        if (auto call = codex_row_call_text(*row)) count_runs(*call, hour, cache_.hours);
    }
    // A cheap text test that spares most parsing work; is_user_turn makes the real decision on the
    // parsed row.
    if (line.find("\"user\"") == std::string_view::npos) return;
    if (!row) row = json_text::parse(line);
    if (row) note_slowdown(l, *row);
  }

  void note_slowdown(const Listed& l, const Json& row) {
    if (!provenance::is_user_turn(row)) return;
    // The classifier never calls a turn the operator's; a turn with no marker
    // and no bus match is taken as typed, as every reader of typing does.
    const auto origin = provenance::classify_turn(row, &bus_, l.session).origin;
    if (origin != provenance::Origin::Operator && origin != provenance::Origin::Unknown) return;
    auto verdict = provenance::classify_text(provenance::turn_text(row), provenance::TextContext{});
    if (verdict.kind != provenance::TextVerdict::Kind::Typed) return;
    const std::string& t = verdict.text;
    if (code_points(t) > kSlowTextMax) return;
    auto slow = slow_re().search(t);
    if (!slow || !*slow) return;
    // Without a time there is no stamp, and the stamp is half of the key that tells duplicates
    // apart.
    auto ts = provenance::turn_ts_epoch(row);
    if (!ts) return;
    // Kept when the time falls outside the range tested below. The test must precede the cast, as
    // converting a double that does not fit the integer type is undefined.
    std::string stamp = "1970-01-01T00:00:00Z";
    const double secs = std::floor(*ts);
    // Within what a time_t and the calendar can hold.
    if (std::isfinite(secs) && secs >= -62135596800.0 && secs <= 253402300799.0) {
      const std::time_t tt = static_cast<std::time_t>(secs);
      std::tm tm{};
      if (gmtime_r(&tt, &tm)) {
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
        stamp = buf;
      }
    }
    // The key is session and second, so of two complaints in one session within the same second
    // only the first is kept.
    if (!seen_.emplace(l.session, stamp).second) return;
    cache_.slowdowns.push_back(Slowdown{stamp, l.session, l.kind == Kind::Codex ? "codex" : "claude",
                                        std::string(text::first_code_points(t, kSlowTextKept))});
  }

  // These references point to locals of fold, which must outlive the run.
  CacheFile& cache_;
  FoldReceipt& receipt_;
  const provenance::BusIndex& bus_;
  std::string cutoff_hour_;
  std::optional<std::uint64_t> max_bytes_;
  std::set<std::pair<std::string, std::string>> seen_;
  std::string buf_;
};

// A missing or unreadable directory gives an empty list, and an error partway keeps what was
// found. Each entry has its own error code, so one that cannot be examined is skipped without
// ending the walk.
std::vector<fs::path> subdirs(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code d_ec;
    if (it->is_directory(d_ec)) out.push_back(it->path());
  }
  return out;
}

// Walks root/project/session/subagents and takes the .jsonl files there, with the session named by
// its directory. A file modified exactly at the cutoff is still included.
void list_subagents(const fs::path& root, std::uint64_t cutoff, std::vector<Listed>& out) {
  for (const auto& project : subdirs(root))
    for (const auto& session_dir : subdirs(project)) {
      std::error_code ec;
      fs::directory_iterator it(session_dir / "subagents", ec), end;
      std::string session = session_dir.filename().string();
      if (!text::valid_utf8(session)) session.clear();
      for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".jsonl") continue;
        auto entry = transcript_source::file_entry(p, session);
        if (!entry || entry->mtime < cutoff) continue;
        out.push_back({p, session, entry->mtime, entry->bytes, Kind::Subagent});
      }
    }
}

// A missing file is a normal first run and gives no reset reason. Other failures also yield an
// empty cache, but with the reason, so fold carries on and rebuilds from the transcripts.
std::pair<CacheFile, std::optional<std::string>> load_cache(const fs::path& path) {
  auto text = safe_read::read_regular(path, kCacheCap);
  if (!text) {
    if (text.error().kind == safe_read::ReadError::Kind::missing) return {CacheFile{}, std::nullopt};
    return {CacheFile{}, "unreadable: " + text.error().reason};
  }
  if (!text::valid_utf8(*text)) return {CacheFile{}, "unreadable: not UTF-8"};
  auto cache = decode_cache(*text);
  if (!cache) return {CacheFile{}, "unparseable: " + cache.error()};
  if (cache->version != 1) return {CacheFile{}, fmt::format("version {} unsupported", cache->version)};
  return {std::move(*cache), std::nullopt};
}

}  // namespace

Result<FoldResult, std::string> fold(const fs::path& cache_path, const Roots& roots,
                                     std::chrono::system_clock::time_point now, std::uint64_t window_days,
                                     std::optional<std::uint64_t> max_bytes) {
  fs::path lock_path = cache_path;
  lock_path += ".lock";
  // Taken before the cache is loaded: two folds starting from the same cursors would each save
  // their own counts and lose the other's.
  auto lock = file_lock::lock_exclusive(lock_path, kLockWait);
  if (!lock) return Err(lock.error().message());

  const auto bus = provenance::BusIndex::load(roots.bus_log);
  FoldResult result;
  auto [cache, reset] = load_cache(cache_path);
  result.receipt.cache_reset = std::move(reset);

  const std::uint64_t days = std::min(window_days, kMaxWindowDays);
  const std::int64_t span = static_cast<std::int64_t>(days) * kDay;
  // With now at 2024-05-08T13:45 and 7 days, the cutoff is 2024-05-01T13, so the oldest hour is
  // included whole, from 13:00.
  const std::string cutoff_hour = hour_string(now - std::chrono::seconds(span));
  const std::int64_t now_secs = std::max<std::int64_t>(0, epoch_secs(now));
  // A window reaching back before 1970 gives 0, which admits all files, instead of wrapping the
  // unsigned value.
  const std::uint64_t subagent_cutoff = now_secs > span ? static_cast<std::uint64_t>(now_secs - span) : 0;

  std::vector<Listed> listed;
  const auto source_days = static_cast<std::uint32_t>(days);
  for (auto& s : transcript_source::ClaudeSource(roots.claude_projects).sessions_at(source_days, now_secs))
    listed.push_back({s.path, s.session_id, s.mtime, s.bytes, Kind::Claude});
  list_subagents(roots.claude_projects, subagent_cutoff, listed);
  for (auto& s : transcript_source::CodexSource(roots.codex_sessions).sessions(source_days))
    listed.push_back({s.path, s.session_id, s.mtime, s.bytes, Kind::Codex});
  // Order decides who gets the byte budget: the most recently changed transcripts are read first
  // and older ones stay pending.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.mtime > b.mtime; });

  Run run(cache, result.receipt, bus, cutoff_hour, max_bytes);
  for (const auto& l : listed) run.visit(l);

  // Cursors are dropped by whether the path exists, not by whether it was listed. A file outside
  // the window keeps its cursor, so it is not counted afresh when it changes again.
  for (auto it = cache.cursors.begin(); it != cache.cursors.end();) {
    std::error_code ec;
    auto st = fs::status(it->first, ec);
    if (ec || !fs::exists(st))
      it = cache.cursors.erase(it);
    else
      ++it;
  }
  // decode_cache reads the contents of version 1 only, so the cache is stamped with it whatever it
  // started as.
  cache.version = 1;
  // A failed write leaves the old file for the next run, which starts from it.
  (void)atomic_file::write_file_atomic(cache_path, encode_cache(cache));

  // These cover what the cache has gathered over earlier runs too, including hours now before the
  // cutoff. The slowdowns are moved out only after the cache has been encoded; the other way
  // round, the saved list would already be gone.
  result.hours = cache.hours;
  result.slowdowns = std::move(cache.slowdowns);
  return result;
}

}  // namespace jiv::activity_fold
