// The source session of a node as its harness stored it: Claude Code's project
// transcripts, Codex's rollouts and OpenCode's database, found and read without
// ever writing to them. Whatever cannot be found or read gives no turns.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "backlog/dispatch/autobrief.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::autobrief {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counted in lines, not turns: headers, tool records and blank lines use up the limit as well, so
// a reader may return far fewer turns than this.
constexpr std::size_t kLinesKept = 200;
// Limits joined message and part rows in the query, before rows with another role or blank text
// are dropped.
constexpr int kRowsKept = 200;
constexpr int kCodexHeaderLines = 4;
// The first read from a transcript's end; it grows until it holds the lines wanted.
constexpr std::size_t kTailBlock = 64u << 10;
// A transcript line longer than this is no turn or header a brief could use.
constexpr std::size_t kLineCap = 16u << 20;

// Returns a view into the argument, so the string passed in must outlive the result.
std::string_view trimmed(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// With exceptions turned off, the parser marks bad input as discarded instead of throwing. Blank,
// torn and non-JSON lines therefore all end as nullopt and callers just skip them.
std::optional<json> parse_line(std::string_view line) {
  std::string_view t = trimmed(line);
  if (t.empty()) return std::nullopt;
  json v = json::parse(t, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The pointer reaches into `obj` and is good only while that value lives. Anything but an object
// gives null, which lets `str` and the callers chain lookups without checking each level.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* str(const json* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

bool is_role(const std::string* r) { return r && (*r == "user" || *r == "assistant"); }

// An empty HOME counts as unset; otherwise the paths built from it would be relative to the
// working directory.
std::optional<std::string> home() {
  auto h = env::var("HOME");
  if (!h || h->empty()) return std::nullopt;
  return h;
}

std::optional<std::string> set_nonempty(const char* name) {
  auto v = env::var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Newest first by whole seconds of modification time; the sort keeps ties in their order.
void newest_first(std::vector<fs::path>& files) {
  // Each time is read once, before sorting, so a file that changes meanwhile cannot make the
  // comparison inconsistent.
  std::vector<std::pair<long long, fs::path>> keyed;
  for (auto& f : files) {
    std::error_code ec;
    auto t = fs::last_write_time(f, ec);
    // A file whose time cannot be read keeps key 0 and sorts with the oldest instead of being
    // dropped.
    long long key = 0;
    if (!ec) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::file_clock::to_sys(t).time_since_epoch())
                      .count();
      key = secs < 0 ? 0 : secs;
    }
    keyed.emplace_back(key, std::move(f));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  files.clear();
  for (auto& [k, f] : keyed) files.push_back(std::move(f));
}

// Reads up to the first line whose `type` is a role, since a false return from the callback ends
// the read. Only the type is checked, not whether the line holds any text.
bool has_turn_line(const fs::path& p) {
  bool found = false;
  (void)safe_read::each_line(p, kLineCap, [&](std::string_view line) {
    auto v = parse_line(line);
    const std::string* type = v ? str(member(*v, "type")) : nullptr;
    found = type && (*type == "user" || *type == "assistant");
    return !found;
  });
  return found;
}

// Takes `session` as a prefix of the file name, in directories directly under `projects`.
// Different matching names make the result ambiguous; the same name in several directories counts
// as copies of one session, and one copy is chosen. `cwd` only has to be non-empty and does not
// narrow the search.
SourceTranscript resolve_claude(std::string_view session, std::string_view cwd) {
  SourceTranscript out;
  if (cwd.empty()) return out;
  auto h = home();
  if (!h) return out;
  const fs::path projects = fs::path(*h) / ".claude" / "projects";
  std::vector<fs::path> candidates;
  std::error_code ec;
  // A missing or unreadable `projects` sets `ec` and ends the loop, which leaves no candidates and
  // so a result that is not found.
  for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    std::error_code e3;
    for (fs::directory_iterator in(it->path(), e3), iend; !e3 && in != iend; in.increment(e3)) {
      const std::string name = in->path().filename().string();
      if (!text::valid_utf8(name) || !ends_with(name, ".jsonl")) continue;
      // Six is the length of ".jsonl": "abc1.jsonl" gives the stem "abc1". A stem with another
      // dot, such as "xyz.bak", is refused below.
      std::string_view stem = std::string_view(name).substr(0, name.size() - 6);
      if (stem.find('.') != std::string_view::npos || stem.substr(0, session.size()) != session) continue;
      candidates.push_back(in->path());
    }
  }
  if (candidates.empty()) return out;
  // Directory order is unspecified. Sorting by path here, together with the stable sort in
  // `newest_first`, makes the lowest path win when two copies have the same second.
  std::sort(candidates.begin(), candidates.end());
  std::set<std::string> names;
  for (const auto& c : candidates) names.insert(c.filename().string());
  out.format = "jsonl";
  // For the prefix "abc", p1/abc1.jsonl and p2/abc2.jsonl give two names, so no path is set. Two
  // copies of abc1.jsonl give one name and go on to the choice below.
  if (names.size() > 1) {
    out.found = out.ambiguous = true;
    return out;
  }
  if (candidates.size() > 1) {
    // One session copied into several project directories: prefer a copy with turns.
    std::vector<fs::path> with_turns;
    for (const auto& c : candidates)
      if (has_turn_line(c)) with_turns.push_back(c);
    // If no copy has a turn, all of them stay in and the modification time alone decides.
    if (!with_turns.empty()) candidates = std::move(with_turns);
    newest_first(candidates);
  }
  out.found = true;
  out.path = candidates.front();
  return out;
}

// Searches twice: first for a rollout whose file name contains `session`, then for one whose
// header carries it as its id. The name pass opens no file and wins even over a newer file with a
// matching header.
SourceTranscript resolve_codex(std::string_view session) {
  SourceTranscript out;
  fs::path dir;
  if (auto v = set_nonempty("JIV_CODEX_SESSIONS_DIR"))
    dir = *v;
  else if (auto c = set_nonempty("CODEX_HOME"))
    dir = fs::path(*c) / "sessions";
  else if (auto h = home())
    dir = fs::path(*h) / ".codex" / "sessions";
  else
    return out;
  std::vector<fs::path> files;
  collect_files(dir, files);
  // Set before anything has matched, so a miss carries a format too; callers have to test `found`.
  out.format = "jsonl";
  for (const auto& f : files)
    if (f.filename().string().find(session) != std::string::npos) {
      out.found = true;
      out.path = f;
      return out;
    }
  // Only the header pass is ordered by time, so the newest file with the id is taken and older
  // ones are not opened.
  newest_first(files);
  for (const auto& f : files) {
    // The header is among the first lines: the file is read no further than them.
    int seen = 0;
    bool match = false;
    auto read = safe_read::each_line(f, kLineCap, [&](std::string_view line) {
      ++seen;
      auto v = parse_line(line);
      const std::string* type = v ? str(member(*v, "type")) : nullptr;
      if (type && *type == "session_meta") {
        const std::string* id = str(member(*v, "id"));
        // The first session_meta line settles the file, match or not. Blanks around the stored id
        // are ignored, while `session` is compared as given.
        match = id && trimmed(*id) == session;
        return false;
      }
      // The count goes up before this test, so the fourth line is still parsed and the fifth is
      // not reached.
      return seen < kCodexHeaderLines;
    });
    // A match counts only if the read itself succeeded.
    if (read && match) {
      out.found = true;
      out.path = f;
      return out;
    }
  }
  return out;
}

// Finds the database and checks that it holds the session. The id must be equal here, unlike the
// prefix and substring matches of the other harnesses.
SourceTranscript resolve_opencode(std::string_view session) {
  SourceTranscript out;
  fs::path db;
  if (auto v = set_nonempty("JIV_OPENCODE_STORAGE_DIR")) {
    fs::path storage(*v);
    // The database lies beside the storage directory: /x/storage leads to /x/opencode.db. A bare
    // "storage" has no parent, and the root is its own parent, so both are refused.
    if (!storage.has_parent_path() || storage.parent_path() == storage) return out;
    db = storage.parent_path() / "opencode.db";
  } else if (auto h = home()) {
    db = fs::path(*h) / ".local" / "share" / "opencode" / "opencode.db";
  } else {
    return out;
  }
  std::error_code ec;
  auto meta = fs::status(db, ec);
  if (ec || !fs::exists(meta)) return out;
  auto conn = store_conn::open_read(db);
  if (!conn) return out;
  // A file that is no SQLite database, or one without this table, fails at one of these steps and
  // reads as not found.
  auto st = conn->prepare("SELECT 1 FROM session WHERE id = ?1 LIMIT 1");
  if (!st) return out;
  st->bind(1, session);
  auto row = st->step();
  if (!row || !*row) return out;
  out.found = true;
  out.format = "opencode-db";
  // The path names the whole database, not one session, so `opencode_pairs` needs the session id
  // again.
  out.path = db;
  return out;
}

// Turns the last lines of a transcript into turns, oldest first, skipping every line that does not
// fit. Codex wraps a message in `payload` under a response_item; Claude puts it in `message` under
// a line whose type is itself a role.
std::vector<TranscriptTurn> jsonl_pairs(const fs::path& path, bool codex) {
  std::vector<TranscriptTurn> turns;
  for (const auto& line : last_lines(path)) {
    auto v = parse_line(line);
    if (!v) continue;
    const std::string* type = str(member(*v, "type"));
    const json* body = nullptr;
    if (codex) {
      if (!type || *type != "response_item") continue;
      body = member(*v, "payload");
      const std::string* ptype = body ? str(member(*body, "type")) : nullptr;
      if (!ptype || *ptype != "message") continue;
    } else {
      if (!is_role(type)) continue;
      body = member(*v, "message");
    }
    // The role stored in the message is the one reported. In a Claude line the outer type only
    // lets the line through.
    const std::string* role = body ? str(member(*body, "role")) : nullptr;
    if (!is_role(role)) continue;
    std::string t = text_from_content(member(*body, "content"));
    if (t.empty()) continue;
    TranscriptTurn turn{*role, std::move(t), std::nullopt};
    // Only a string is accepted as a time; a missing or unreadable one leaves the timestamp empty
    // and the turn is kept.
    if (const std::string* ts = str(member(*v, "timestamp"))) turn.timestamp = parse_ts(*ts);
    turns.push_back(std::move(turn));
  }
  return turns;
}

}  // namespace

void collect_files(const fs::path& dir, std::vector<fs::path>& out) {
  // Links to directories are followed once each, by the directory they reach, so a loop ends.
  std::set<std::pair<dev_t, ino_t>> seen;
  auto visit = [&](auto&& self, const fs::path& d) -> void {
    struct stat st {};
    // `stat` follows links, so device and inode name the real directory. A failed insert means it
    // was visited before, by whatever path.
    if (::stat(d.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    // The listing is completed before going deeper, so no directory stays open while its
    // subdirectories are walked.
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    for (const auto& e : entries) {
      std::error_code e2;
      if (e.is_directory(e2)) {
        self(self, e.path());
        continue;
      }
      const std::string name = e.path().filename().string();
      if (text::valid_utf8(name) && name.rfind("rollout-", 0) == 0 && ends_with(name, ".jsonl")) out.push_back(e.path());
    }
  };
  visit(visit, dir);
}

// Reads a block from the end and makes it four times larger, 64 KiB, 256 KiB, 1 MiB and so on,
// until it holds enough newlines or the whole file. An unreadable file gives no lines.
std::vector<std::string> last_lines(const fs::path& path) {
  std::size_t n = kTailBlock;
  std::string chunk;
  bool whole = false;
  for (;;) {
    auto r = safe_read::read_regular_tail(path, n);
    if (!r) return {};
    chunk = std::move(*r);
    // Fewer bytes than asked for means the start of the file was reached. A file of exactly `n`
    // bytes counts as cut, which costs a further read or a surplus first line.
    whole = chunk.size() < n;
    std::string_view body = chunk;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // 200 newlines separate 201 pieces. Dropping the first, possibly cut one still leaves the 200
    // wanted.
    if (whole || static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) >= kLinesKept) break;
    n *= 4;
  }
  std::string_view body = chunk;
  // Just one final newline is removed, as it ends the last line. In "a\n\n" the empty second line
  // remains and counts.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  // The pieces are views into `chunk`, which must stay unchanged until they are copied into
  // `lines`.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = body.find('\n', start);
    parts.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Splitting an empty string still yields one empty piece, so an empty file needs this to give no
  // lines.
  if (chunk.empty()) parts.clear();
  // Read from a point inside the file, the first piece is the end of a line cut off.
  if (!whole && !parts.empty()) parts.erase(parts.begin());
  if (parts.size() > kLinesKept) parts.erase(parts.begin(), parts.end() - kLinesKept);
  std::vector<std::string> lines;
  for (auto p : parts) {
    if (!p.empty() && p.back() == '\r') p.remove_suffix(1);
    // One kept line with invalid UTF-8 voids the whole result. Lines already cut away are not
    // checked.
    if (!text::valid_utf8(p)) return {};
    lines.emplace_back(p);
  }
  return lines;
}

// Accepts a plain string or an array of parts. Types ending in "text" count, which covers "text",
// "input_text" and "output_text"; tool parts and blank texts drop out, and an empty result means
// there is no turn.
std::string text_from_content(const json* content) {
  if (!content) return "";
  if (content->is_string()) return std::string(trimmed(content->get_ref<const std::string&>()));
  if (!content->is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& el : *content) {
    const std::string* type = str(member(el, "type"));
    const std::string* t = str(member(el, "text"));
    if (!type || !ends_with(*type, "text") || !t) continue;
    std::string_view v = trimmed(*t);
    if (!v.empty()) parts.emplace_back(v);
  }
  return text::join(parts, "\n");
}

// Gives seconds since the epoch. A plain number is taken as seconds already; anything else must be
// an RFC 3339 time, which is cut to whole milliseconds.
std::optional<double> parse_ts(std::string_view s) {
  s = trimmed(s);
  if (s.empty()) return std::nullopt;
  // `from_chars` does not accept a leading plus sign, so it is removed first.
  std::string_view num = s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), d);
  // The number must use up the whole text. "2023-11-14" would otherwise pass as 2023; here it goes
  // on to the date parser.
  if (ec == std::errc() && end == num.data() + num.size() && !num.empty()) return d;
  auto t = time_text::parse_rfc3339(s);
  if (!t) return std::nullopt;
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

SourceTranscript resolve_transcript(std::string_view harness, std::string_view session, std::string_view cwd) {
  // An empty session would match every file name, both as a prefix and as a substring.
  if (session.empty()) return {};
  if (harness == "claude") return resolve_claude(session, cwd);
  if (harness == "codex") return resolve_codex(session);
  if (harness == "opencode") return resolve_opencode(session);
  return {};
}

std::vector<TranscriptTurn> claude_pairs(const fs::path& path) { return jsonl_pairs(path, false); }
std::vector<TranscriptTurn> codex_pairs(const fs::path& path) { return jsonl_pairs(path, true); }

// Returns one turn for each text part, so a message with two text parts gives two turns.
std::vector<TranscriptTurn> opencode_pairs(const fs::path& db, std::string_view session) {
  std::vector<TranscriptTurn> turns;
  auto conn = store_conn::open_read(db);
  if (!conn) return turns;
  // Sorting newest first makes the limit keep the latest rows; the reverse at the end restores
  // reading order.
  auto st = conn->prepare(
      "SELECT m.time_created, json_extract(m.data, '$.role'), json_extract(p.data, '$.text') FROM message m "
      "JOIN part p ON p.message_id = m.id WHERE m.session_id = ?1 AND json_extract(p.data, '$.type') = 'text' "
      "ORDER BY m.time_created DESC, p.time_created DESC LIMIT ?2");
  if (!st) return turns;
  st->bind(1, session).bind(2, kRowsKept);
  for (;;) {
    auto row = st->step();
    // A failing step ends the loop like the last row does, and the turns read so far are returned.
    if (!row || !*row) break;
    TranscriptTurn t;
    int kind = st->type(0);
    // Times are stored in milliseconds: 1700000000123 becomes 1700000000.123. A value of another
    // type leaves the timestamp empty, but the turn stays.
    if (kind == 1 /* SQLITE_INTEGER */)
      t.timestamp = static_cast<double>(st->col_int(0)) / 1000.0;
    else if (kind == 2 /* SQLITE_FLOAT */)
      t.timestamp = st->col_double(0) / 1000.0;
    // A role or text missing from the JSON comes back as SQL NULL, and the row is skipped.
    if (st->type(1) != 3 /* SQLITE_TEXT */ || st->type(2) != 3) continue;
    t.role = st->col_text(1);
    if (t.role != "user" && t.role != "assistant") continue;
    t.text = std::string(trimmed(st->col_view(2)));
    if (t.text.empty()) continue;
    turns.push_back(std::move(t));
  }
  std::reverse(turns.begin(), turns.end());
  return turns;
}

// Joins finding and reading; an ambiguous session gives no turns rather than a guess. Both file
// harnesses report "jsonl", so the harness name has to pick the reader.
std::vector<TranscriptTurn> source_turns(std::string_view harness, std::string_view session, std::string_view cwd) {
  auto found = resolve_transcript(harness, session, cwd);
  if (!found.found || found.ambiguous || !found.path) return {};
  if (found.format == "opencode-db") return opencode_pairs(*found.path, session);
  if (harness == "codex") return codex_pairs(*found.path);
  return claude_pairs(*found.path);
}

}  // namespace jiv::backlog::autobrief
