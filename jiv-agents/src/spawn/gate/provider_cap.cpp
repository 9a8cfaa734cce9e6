/*
 * Works out, for each provider and account pair, whether registered agent sessions have run into a
 * usage limit and when it lifts. `snapshot_with` reads the registry, finds the sessions'
 * transcripts, judges the newest assistant entry of each, groups the members into lanes and gives
 * every lane a state. `CapScan` carries the paths and lookups for one such scan, and
 * `default_scan` fills it from environment and configuration. Snapshots are stored as JSON and
 * read back by strict readers, so writers and readers must agree on field names. The last
 * functions handle the files and journal rows of operator questions.
 */
#include "spawn/gate/provider_cap.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <regex>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_settings.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/claude_sessions.h"
#include "drivers/claude/claude_transcript_paths.h"
#include "drivers/codex/codex_store.h"
#include "journal/event_store/lost_rows.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/registry_store.h"
#include "session/compaction/compaction.h"
#include "base/time_text/zone_time.h"

namespace jiv::provider_cap {

namespace fs = std::filesystem;

namespace {

// Up to this size a missing assistant entry is put down to the transcript itself; from
// `kTailWindow` bytes on it is put down to the window.
constexpr std::uint64_t kNoAssistantLimit = kTailWindow - 1;
constexpr std::size_t kExcerptChars = 200;
// Fourteen days in seconds (14 * 86400). A parsed reset further ahead than that is dropped as
// implausible.
constexpr std::int64_t kLatestReset = 1209600;
constexpr std::size_t kSmallFileCap = 16u << 20;

// Counts decoded characters, not bytes, so that an excerpt is not cut in the middle of a
// multi-byte character.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    i += text::decode_lenient(s, i).len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Answers null both for a missing key and for a value that is no object, which lets callers walk
// nested JSON without type checks. The pointer leads into `j` and is good only while `j` lives
// unchanged.
const Json* at_key(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const Json& j, const char* key) {
  const Json* v = at_key(j, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Row keys count only as non-empty text.
std::optional<std::string> row_text(const Json& row, const char* key) {
  auto v = text_at(row, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Tells two cases of finding nothing apart: a short transcript really has no such entry, while in
// a long one it may lie before the window.
std::string missing_reason(std::uint64_t size) {
  return size <= kNoAssistantLimit ? "no-assistant-entry-in-transcript" : "tail-window-missed-newest-assistant";
}

// Every failure of the read ends as none, so callers treat a file they cannot read like one that
// is not there.
std::optional<std::string> read_small(const fs::path& p) {
  auto r = safe_read::read_regular(p, kSmallFileCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Fractions are floored, so 10.9 s becomes 10. Comparisons between stamps therefore work in whole
// seconds.
std::optional<std::int64_t> parse_stamp(const std::string& text) {
  auto t = time_text::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

}  // namespace

// ---- transcript evidence and times ----

namespace {

// The window's raw bytes and where its first complete line starts. Lines are
// found on the raw bytes: the line ends and the markers looked for are ASCII,
// which decoding with replacement leaves where they are, so only a line that is
// actually parsed needs decoding.
struct RawWindow {
  // The size of the whole file, not of `bytes`. It is taken before the read, so a transcript still
  // being written may have grown since.
  std::uint64_t size = 0;
  std::string bytes;
  std::size_t start = 0;
};

// Loads the end of the file and marks where its first usable line begins. An error text from here
// becomes the member's `cap_unknown`.
Result<RawWindow, std::string> raw_window(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Err("transcript-unreadable: " + ec.message());
  auto bytes = safe_read::read_regular_tail(path, kTailWindow);
  if (!bytes) return Err("transcript-unreadable: " + bytes.error().reason);
  RawWindow w{size, std::move(*bytes), 0};
  // When the file is larger than the window, the first line is probably cut, so it is skipped up
  // to its line end. A window without any line end then holds no line at all.
  if (size > kTailWindow && !w.bytes.empty() && w.bytes.front() != '\n') {
    const auto nl = w.bytes.find('\n');
    w.start = nl == std::string::npos ? w.bytes.size() : nl + 1;
  }
  return w;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls `fn` on each line from the last to the first until it answers true.
template <class Fn>
bool each_line_backward(const RawWindow& w, Fn&& fn) {
  // For "a\nb\n" the last line end is dropped, then `fn` sees "b" and after it "a". The answer is
  // true only if `fn` stopped the walk.
  std::string_view all(w.bytes);
  all.remove_prefix(w.start);
  std::size_t end = all.size();
  // A final line end closes the last line; nothing after it is a line.
  if (end > 0 && all[end - 1] == '\n') --end;
  else if (end == 0) return false;
  while (true) {
    // The test for zero keeps `end - 1` from wrapping. It is reached when the text starts with a
    // line end; the empty first line is still handed out, and the walk stops.
    const auto nl = end == 0 ? std::string_view::npos : all.rfind('\n', end - 1);
    const std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    if (fn(without_cr(all.substr(from, end - from)))) return true;
    if (nl == std::string_view::npos) return false;
    end = nl;
  }
}

// Text that is already valid UTF-8 is parsed as it stands, which spares a decoded copy of what can
// be a long line.
std::optional<Json> parse_line(std::string_view line) {
  if (text::valid_utf8(line)) return json_text::parse(line);
  return json_text::parse(text::utf8_lossy(line));
}

}  // namespace

Result<TailWindow, std::string> tail_window_lines(const fs::path& path) {
  auto raw = raw_window(path);
  if (!raw) return Err(raw.error());
  TailWindow w;
  w.size = raw->size;
  // The callback answers false so that the walk covers the whole window; lines arrive newest first
  // and are put back into file order afterwards.
  each_line_backward(*raw, [&](std::string_view line) {
    w.lines.push_back(text::utf8_lossy(line));
    return false;
  });
  std::reverse(w.lines.begin(), w.lines.end());
  return w;
}

// A plain substring search in lowered ASCII text. The wording alone is weak evidence, so
// `capped_tail` asks for it only together with the API error flag.
bool is_quota_text(std::string_view text) {
  std::string low(text);
  for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* needle : {"429", "rate limit", "quota exceeded", "usage limit"}) {
    if (low.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Judges a session by its newest assistant entry alone. A set `excerpt` means capped, a set
// `cap_unknown` means no verdict, and neither means the session last answered normally.
TailEvidence capped_tail(const fs::path& path) {
  TailEvidence ev;
  auto w = raw_window(path);
  if (!w) {
    ev.cap_unknown = w.error();
    return ev;
  }
  const bool found = each_line_backward(*w, [&](std::string_view line) {
    // A cheap byte search that saves parsing most lines. It matches the compact spelling only,
    // without blanks around the colon.
    if (line.find("\"type\":\"assistant\"") == std::string_view::npos) return false;
    auto entry = parse_line(line);
    // A line that does not parse, such as one still being written, is passed over and the search
    // goes on to older lines.
    if (!entry) return false;
    ev.newest_assistant = text_at(*entry, "timestamp");
    std::string message;
    const Json* msg = at_key(*entry, "message");
    const Json* content = msg ? at_key(*msg, "content") : nullptr;
    // The text parts are joined with one blank between them. Content of another shape leaves the
    // message empty, which does not count as quota text.
    if (content && content->is_array()) {
      for (const auto& part : *content) {
        if (auto t = text_at(part, "text")) {
          if (!message.empty()) message += ' ';
          message += *t;
        }
      }
    }
    const Json* api_error = at_key(*entry, "isApiErrorMessage");
    // Both the flag and the wording are needed: an ordinary reply that merely talks about rate
    // limits is not a cap, nor is an API error of another kind.
    if (api_error && api_error->is_boolean() && api_error->get<bool>() && is_quota_text(message)) {
      ev.excerpt = first_chars(message, kExcerptChars);
    }
    // Stops at the newest entry whatever it says, so a normal reply after a cap message clears the
    // cap.
    return true;
  });
  if (!found) ev.cap_unknown = missing_reason(w->size);
  return ev;
}

// The Codex counterpart of `capped_tail`. The newest assistant message or finished task decides,
// and only a finished task can carry the error that marks a cap.
TailEvidence codex_capped_tail(const fs::path& path) {
  TailEvidence ev;
  auto w = raw_window(path);
  if (!w) {
    ev.cap_unknown = w.error();
    return ev;
  }
  const bool found = each_line_backward(*w, [&](std::string_view text) {
    auto line = parse_line(text);
    if (!line) return false;
    const Json* payload = at_key(*line, "payload");
    if (!payload) return false;
    const auto kind = text_at(*line, "type");
    const auto ptype = text_at(*payload, "type");
    // An absent optional compares unequal to text, so rows lacking a type or role drop out here
    // without separate checks.
    const bool reply = kind == "response_item" && ptype == "message" && text_at(*payload, "role") == "assistant";
    const bool ended = kind == "event_msg" && ptype == "task_complete";
    if (!reply && !ended) return false;
    ev.newest_assistant = text_at(*line, "timestamp");
    if (ended) {
      const Json* error = at_key(*payload, "error");
      if (error && !error->is_null()) {
        const auto info = text_at(*error, "codex_error_info");
        const auto message = text_at(*error, "message");
        // Either the error code or the wording is enough, since a row may carry just one of them.
        if (info == "usage_limit_exceeded" || (message && is_quota_text(*message))) {
          if (message) {
            ev.excerpt = first_chars(*message, kExcerptChars);
          } else if (info) {
            // Without a message the code itself becomes the excerpt, because the caller reads
            // "capped" from the excerpt being present.
            ev.excerpt = first_chars(*info, kExcerptChars);
          }
        }
      }
    }
    // As in `capped_tail`, the newest matching row ends the search, so a later reply outweighs an
    // earlier limit error.
    return true;
  });
  if (!found) ev.cap_unknown = missing_reason(w->size);
  return ev;
}

// Reads a wall-clock time that names no zone. Without a known zone there is no answer, since
// assuming UTC could shift the reset by hours.
std::optional<std::int64_t> naive_epoch_in_zone(std::string_view text, const char* format,
                                                const std::optional<std::string>& zone) {
  if (!zone) return std::nullopt;
  auto z = zone_time::load_zone(*zone);
  if (!z) return std::nullopt;
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), format, &tm);
  // The format has to use up the whole text; trailing characters mean the time was not understood.
  if (!end || *end != '\0') return std::nullopt;
  // `timegm` counts the fields as if they were UTC. The result is local time in seconds, not yet
  // an instant; the zone lookup on the next line makes it one.
  const std::int64_t local = ::timegm(&tm);
  return z->unique_instant(local);
}

// Understands two spellings, an ISO-like stamp and a form such as "Mar 5th, 2025 3:07 PM". The
// stamp is tried first, and `zone` matters only where the text states no offset of its own.
std::optional<std::int64_t> reset_epoch_from_excerpt(std::string_view excerpt, const std::optional<std::string>& zone,
                                                     std::int64_t now) {
  static const std::regex stamp_re(R"(\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(?::\d{2})?)");
  static const std::regex offset_re(R"(^[+-]\d{2}:\d{2})");
  static const std::regex month_re(R"(([A-Z][a-z]{2}) (\d{1,2})(?:st|nd|rd|th), (\d{4}) (\d{1,2}):(\d{2}) ([AP]M))");
  const std::string text(excerpt);
  std::optional<std::int64_t> found;
  std::smatch m;
  if (std::regex_search(text, m, stamp_re)) {
    std::string stamp = m.str(0);
    if (auto sp = stamp.find(' '); sp != std::string::npos) stamp[sp] = 'T';
    // Sixteen characters are a stamp without seconds, such as "2025-01-02T03:04"; the parsers
    // below expect them.
    if (stamp.size() == 16) stamp += ":00";
    const std::string after = m.suffix().str();
    std::smatch off;
    // What follows the stamp decides the zone: "2025-01-02 03:04+08:00" becomes
    // "2025-01-02T03:04:00+08:00", a Z is kept, and anything else falls back to the configured
    // zone.
    if (!after.empty() && after.front() == 'Z') {
      found = parse_stamp(stamp + "Z");
    } else if (std::regex_search(after, off, offset_re)) {
      found = parse_stamp(stamp + off.str(0));
    } else {
      found = naive_epoch_in_zone(stamp, "%Y-%m-%dT%H:%M:%S", zone);
    }
  } else if (std::regex_search(text, m, month_re)) {
    auto day = text::parse_decimal<std::uint32_t>(m.str(2), {.plus = false});
    auto hour = text::parse_decimal<std::uint32_t>(m.str(4), {.plus = false});
    auto minute = text::parse_decimal<std::uint32_t>(m.str(5), {.plus = false});
    if (!day || !hour || !minute) return std::nullopt;
    char buf[64];
    // Rebuilds the date without its ordinal ending, which `strptime` has no pattern for: "Mar 5th,
    // 2025 3:07 PM" turns into "Mar 05, 2025 03:07 PM".
    std::snprintf(buf, sizeof buf, "%s %02u, %s %02u:%02u %s", m.str(1).c_str(), *day, m.str(3).c_str(), *hour,
                  *minute, m.str(6).c_str());
    found = naive_epoch_in_zone(buf, "%b %d, %Y %I:%M %p", zone);
  }
  // Only times too far ahead are dropped. A time in the past is kept, because `snapshot_with`
  // needs it to see that a reset has gone by.
  if (!found || *found > now + kLatestReset) return std::nullopt;
  return found;
}

std::int64_t now_epoch_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string epoch_to_rfc3339(std::int64_t secs) {
  std::tm tm{};
  const std::time_t t = static_cast<std::time_t>(secs);
  // A year that does not fit four digits falls back to the epoch. That call goes no deeper, since
  // second zero lies in 1970.
  if (!::gmtime_r(&t, &tm) || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return epoch_to_rfc3339(0);
  // Room for any int the fields could hold: the compiler cannot see gmtime_r's ranges.
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- JSON forms ----

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads typed fields and remembers the first failure instead of stopping, so a caller can read the
// whole record and check `error` once at the end. It holds a reference, so the JSON must outlive
// it.
struct Reader {
  const Json& j;
  const char* what;
  std::optional<std::string> error;

  void fail(const std::string& key, const char* why) {
    // Later failures are ignored, so the message names the first bad field in reading order.
    if (!error) error = std::string(why) + " `" + key + "` in struct " + what;
  }
  std::string text(const char* key) {
    const Json* v = at_key(j, key);
    if (!v) return fail(key, "missing field"), std::string();
    if (!v->is_string()) return fail(key, "invalid type for"), std::string();
    return v->get<std::string>();
  }
  std::optional<std::string> opt_text(const char* key) {
    const Json* v = at_key(j, key);
    // Null and a missing key both mean none for optional fields; only a value of the wrong type is
    // an error. The required readers `text` and `flag` reject all three.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) return fail(key, "invalid type for"), std::nullopt;
    return v->get<std::string>();
  }
  std::optional<std::int64_t> opt_int(const char* key) {
    const Json* v = at_key(j, key);
    if (!v || v->is_null()) return std::nullopt;
    // JSON integers above INT64_MAX are held as unsigned and would change value in the conversion,
    // so they are rejected like a wrong type.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() >
                                                                  static_cast<std::uint64_t>(INT64_MAX))) {
      return v->get<std::int64_t>();
    }
    return fail(key, "invalid type for"), std::nullopt;
  }
  bool flag(const char* key) {
    const Json* v = at_key(j, key);
    if (!v) return fail(key, "missing field"), false;
    if (!v->is_boolean()) return fail(key, "invalid type for"), false;
    return v->get<bool>();
  }
};

// A record given as an array of its values in field order reads as the object
// with those keys.
Json as_object(const Json& j, std::initializer_list<const char*> keys) {
  // Pairs values with keys by position: ["a", null] with keys name and session_id gives those two
  // members. Missing values leave their keys out, and surplus values are ignored.
  Json o = Json::object();
  std::size_t i = 0;
  for (const char* k : keys) {
    if (i < j.size()) o[k] = j[i];
    ++i;
  }
  return o;
}

}  // namespace

// Empty optionals are written as null, which `opt_text` reads back as none. A new field also has
// to be added to `member_from_json` and `append_member`.
Json member_to_json(const CapMember& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["session_id"] = opt(m.session_id);
  j["harness"] = m.harness;
  j["provider"] = m.provider;
  j["account"] = m.account;
  j["node"] = opt(m.node);
  j["cwd"] = opt(m.cwd);
  j["transcript"] = opt(m.transcript);
  j["capped"] = m.capped;
  j["cap_unknown"] = opt(m.cap_unknown);
  j["newest_assistant"] = opt(m.newest_assistant);
  j["held"] = opt(m.held);
  j["excerpt"] = opt(m.excerpt);
  return j;
}

Json lane_to_json(const CapLane& l) {
  Json j = Json::object();
  j["lane"] = l.lane;
  j["provider"] = l.provider;
  j["account"] = l.account;
  j["reset_epoch"] = opt(l.reset_epoch);
  j["reset_passed_epoch"] = opt(l.reset_passed_epoch);
  j["missing_reset_timezone"] = l.missing_reset_timezone;
  j["state"] = l.state;
  Json members = Json::array();
  for (const auto& m : l.members) members.push_back(member_to_json(m));
  j["members"] = std::move(members);
  return j;
}

Result<CapMember, std::string> member_from_json(const Json& given) {
  Json holder;
  if (given.is_array()) {
    // The key order is the positional format; moving a name here changes how records stored as
    // arrays are read.
    holder = as_object(given, {"name", "session_id", "harness", "provider", "account", "node", "cwd", "transcript",
                               "capped", "cap_unknown", "newest_assistant", "held", "excerpt"});
  }
  const Json& j = given.is_array() ? holder : given;
  if (!j.is_object()) return Err(std::string("invalid type: expected struct CapMember"));
  Reader r{j, "CapMember", std::nullopt};
  CapMember m;
  m.name = r.text("name");
  m.session_id = r.opt_text("session_id");
  m.harness = r.text("harness");
  m.provider = r.text("provider");
  m.account = r.text("account");
  m.node = r.opt_text("node");
  m.cwd = r.opt_text("cwd");
  m.transcript = r.opt_text("transcript");
  m.capped = r.flag("capped");
  m.cap_unknown = r.opt_text("cap_unknown");
  m.newest_assistant = r.opt_text("newest_assistant");
  m.held = r.opt_text("held");
  m.excerpt = r.opt_text("excerpt");
  // Until this check `m` may hold empty placeholders for fields that failed, so it must not be
  // used earlier.
  if (r.error) return Err(*r.error);
  return m;
}

Result<CapLane, std::string> lane_from_json(const Json& given) {
  Json holder;
  if (given.is_array()) {
    // Positions count here just as for members; a new field belongs at the end, so that older
    // arrays keep their meaning.
    holder = as_object(given, {"lane", "provider", "account", "reset_epoch", "reset_passed_epoch",
                               "missing_reset_timezone", "state", "members"});
  }
  const Json& j = given.is_array() ? holder : given;
  if (!j.is_object()) return Err(std::string("invalid type: expected struct CapLane"));
  Reader r{j, "CapLane", std::nullopt};
  CapLane l;
  l.lane = r.text("lane");
  l.provider = r.text("provider");
  l.account = r.text("account");
  l.reset_epoch = r.opt_int("reset_epoch");
  l.reset_passed_epoch = r.opt_int("reset_passed_epoch");
  const Json* tz = at_key(j, "missing_reset_timezone");
  if (!tz) {
    r.fail("missing_reset_timezone", "missing field");
  } else if (!tz->is_array()) {
    r.fail("missing_reset_timezone", "invalid type for");
  } else {
    // One element that is not text fails the whole lane; the list is not shortened silently.
    for (const auto& e : *tz) {
      if (!e.is_string()) {
        r.fail("missing_reset_timezone", "invalid type for");
        break;
      }
      l.missing_reset_timezone.push_back(e.get<std::string>());
    }
  }
  l.state = r.text("state");
  const Json* members = at_key(j, "members");
  if (!members) {
    r.fail("members", "missing field");
  } else if (!members->is_array()) {
    r.fail("members", "invalid type for");
  } else if (!r.error) {
    // Entered only while no earlier field has failed, so the members are not parsed for a lane
    // that will be rejected anyway. A member's error is passed on unchanged.
    for (const auto& e : *members) {
      auto m = member_from_json(e);
      if (!m) return Err(m.error());
      l.members.push_back(std::move(*m));
    }
  }
  if (r.error) return Err(*r.error);
  return l;
}

// ---- scan inputs ----

std::vector<fs::path> settings_candidates(const fs::path& cwd) {
  // Order is precedence: `settings_zones` keeps the first zone it finds for an account, so
  // JIV_CONFIG beats the working directory, and that beats the home directory.
  std::vector<fs::path> out;
  if (auto c = env::var("JIV_CONFIG")) out.emplace_back(*c);
  out.push_back(cwd / ".jiv" / "settings.yaml");
  if (auto home = env::var("HOME")) out.push_back(fs::path(*home) / ".jiv" / "settings.yaml");
  return out;
}

// Besides finding the path, this may move an existing file into the `state` directory, so calling
// it can change the disk. A path from the environment is returned untouched.
fs::path runtime_state_path(const fs::path& cwd) {
  if (auto given = env::var("JIV_RUNTIME_STATE_PATH")) return fs::path(*given);
  std::optional<fs::path> dir;
  if (auto v = agents_config::config_lookup(cwd, {"state_dir"}); v && v->as_string()) {
    std::string s = *v->as_string();
    if (s.rfind("~/", 0) == 0) {
      if (auto home = env::var("HOME")) {
        // Dropping only the tilde keeps the slash: "~/x" with HOME "/home/a" gives "/home/a/x".
        s = *home + s.substr(1);
      } else {
        s.clear();
      }
    }
    // A relative directory, or one whose tilde could not be expanded, is ignored, and the default
    // under HOME applies.
    if (!s.empty() && fs::path(s).is_absolute()) dir = fs::path(s);
  }
  const fs::path legacy = dir ? *dir / "provider-runtime-state.json"
                              : fs::path(env::var("HOME").value_or(".")) / ".jiv" / "provider-runtime-state.json";
  if (!legacy.has_parent_path() || !legacy.has_filename()) return legacy;
  const fs::path moved = legacy.parent_path() / "state" / legacy.filename();
  std::error_code ec;
  // The new place wins as soon as it exists. If neither file exists, the new place is returned as
  // well, so that a first write lands there.
  if (fs::exists(moved, ec)) return moved;
  if (!fs::exists(legacy, ec)) return moved;
  fs::create_directories(moved.parent_path(), ec);
  if (!ec) fs::rename(legacy, moved, ec);
  // A failed rename does not matter if the file is at the new place by now, for instance because
  // another process moved it first. Otherwise the old path stays in use.
  if (!ec || fs::exists(moved)) return moved;
  return legacy;
}

CapScan default_scan(const fs::path& agents_home, const fs::path& cwd) {
  CapScan s;
  s.projects_dir = claude_drive::claude_projects_dir();
  s.registry_path = agents_home / "registry.json";
  s.runtime_state_path = runtime_state_path(cwd);
  s.settings_candidates = settings_candidates(cwd);
  s.agents_home = agents_home;
  s.claude_home = claude_ask::ClaudeHome::from_env();
  s.resolver = claude_transcript_paths::claude_transcript_paths(s.projects_dir);
  const auto candidates = agents_config::config_candidates(cwd);
  // Walks the candidates from last to first, and later assignments overwrite earlier ones, so the
  // zone from the first candidate in the list wins.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto text = read_small(*it);
    if (!text) continue;
    auto doc = agents_config::parse_document(*text);
    if (!doc) continue;
    const auto* accounts = doc->get("accounts");
    const auto* records = accounts ? accounts->get("records") : nullptr;
    const auto* list = records ? records->as_array() : nullptr;
    if (!list) continue;
    for (const auto& rec : *list) {
      const auto* zone = rec.get("reset_timezone");
      if (!zone || !zone->as_string()) continue;
      // Account ids and route heads share one map. A route "zai/x" files its zone under "zai",
      // which `snapshot_with` can then find by provider name when the account has no entry.
      if (const auto* id = rec.get("id"); id && id->as_string()) s.reset_timezones[*id->as_string()] = *zone->as_string();
      if (const auto* route = rec.get("route"); route && route->as_string()) {
        const std::string& r = *route->as_string();
        const std::string head = r.substr(0, r.find('/'));
        if (!head.empty()) s.reset_timezones[head] = *zone->as_string();
      }
    }
  }
  return s;
}

// ---- members ----

std::string provider_of_model(std::string_view model) {
  // Trimmed and lowered first, so that spelling variants of one model end up in the same lane.
  std::string m(text::trim(model, text::Blanks::Unicode));
  for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m.empty()) return "unknown";
  for (auto [prefix, family] : {std::pair{"glm", "zai"}, {"claude", "anthropic"}, {"gpt", "openai"},
                                {"deepseek", "deepseek"}}) {
    if (m.rfind(prefix, 0) == 0) return family;
  }
  // An unlisted family is named by the text before the first separator: "foo-2.1" gives "foo".
  // Without a separator the whole name is used.
  return m.substr(0, m.find_first_of("-._"));
}

namespace {

struct Members {
  std::vector<CapMember> members;
  // Kept beside the members because a failed lookup does not end the scan; the snapshot reports it
  // as `resolver_unavailable`.
  std::optional<std::string> resolver_error;
};

// Prefers the row's own log path if it is an existing rollout file, else searches the session
// files for a name that contains the session id.
std::optional<std::string> codex_rollout(const Json& row, std::optional<std::vector<codex_store::CodexSessionFile>>& listing,
                                         const CapScan& scan) {
  if (auto log = row_text(row, "log_path")) {
    const fs::path p(*log);
    std::error_code ec;
    const std::string name = p.filename().string();
    if (fs::is_regular_file(p, ec) && text::valid_utf8(name) && name.rfind("rollout-", 0) == 0) return *log;
  }
  auto id = row_text(row, "harness_session_id");
  if (!id) id = row_text(row, "session_id");
  if (!id) return std::nullopt;
  // Filled on the first row that needs it and shared by the rest, so one scan lists the session
  // directory at most once.
  if (!listing) listing = codex_store::codex_sessions(scan.codex_sessions_root, 0);
  for (const auto& f : *listing) {
    const std::string name = f.path.filename().string();
    if (name.rfind("rollout-", 0) == 0 && name.find(*id) != std::string::npos) return f.path.string();
  }
  return std::nullopt;
}

// Makes two passes: the first collects ids so that each lookup is made once for all rows, and the
// second builds the members from the results.
Members members_from_rows(const Json& rows, const CapScan& scan, std::int64_t now) {
  Members out;
  std::vector<std::string> shorts, keys;
  for (const auto& row : rows) {
    const auto sid = row_text(row, "session_id");
    const auto short_id = row_text(row, "short_id");
    if (short_id && !sid) shorts.push_back(*short_id);
    // Codex rows are left out because `codex_rollout` finds their transcripts, not the resolver.
    if (row_text(row, "harness") != "codex") {
      if (sid) {
        keys.push_back(*sid);
      } else if (short_id) {
        keys.push_back(*short_id);
      }
    }
  }
  const auto uuids = shorts.empty() ? std::map<std::string, std::string>{}
                                    : claude_sessions::resolve_session_uuids(scan.claude_home, shorts);
  // Starts as an empty success, so having no keys or no resolver set reads as "not found" and not
  // as a resolver failure.
  Result<std::map<std::string, std::string>, std::string> resolved = std::map<std::string, std::string>{};
  if (!keys.empty() && scan.resolver) resolved = scan.resolver(keys);
  if (!resolved) out.resolver_error = resolved.error();
  std::optional<std::vector<codex_store::CodexSessionFile>> listing;

  for (const auto& row : rows) {
    auto name = row_text(row, "name");
    if (!name) continue;
    CapMember m;
    m.name = *name;
    m.session_id = row_text(row, "session_id");
    if (!m.session_id) m.session_id = row_text(row, "harness_session_id");
    m.harness = row_text(row, "harness").value_or("unknown");
    const bool codex = m.harness == "codex";
    const Json* observed = at_key(row, "observed_model");
    // The model actually observed decides the provider; the provider in the row is only the
    // fallback. A session switched to another model is thus counted where it now uses quota.
    if (observed && text_at(*observed, "kind") == "observed" && text_at(*observed, "model")) {
      m.provider = provider_of_model(*text_at(*observed, "model"));
    } else {
      m.provider = row_text(row, "provider").value_or("unknown");
    }
    m.account = row_text(row, "account_record_id").value_or(row_text(row, "launch_account").value_or("unknown"));
    m.node = row_text(row, "node");
    if (!m.node) m.node = row_text(row, "jiv_node");
    m.cwd = row_text(row, "cwd");
    const auto short_id = row_text(row, "short_id");
    const auto key = m.session_id ? m.session_id : short_id;

    std::optional<std::string> path;
    if (codex) {
      path = codex_rollout(row, listing, scan);
    } else if (resolved && key) {
      if (auto it = resolved->find(*key); it != resolved->end()) path = it->second;
    }
    // Only a short id is known here. The uuid lookup is tried first, then the transcript's file
    // name, accepted only if it starts with that short id.
    if (!m.session_id && short_id) {
      if (auto it = uuids.find(*short_id); it != uuids.end()) {
        m.session_id = it->second;
      } else if (path) {
        const std::string stem = fs::path(*path).stem().string();
        if (stem.rfind(*short_id, 0) == 0) m.session_id = stem;
      }
    }
    if (path) {
      m.transcript = text::utf8_lossy(*path);
      const auto ev = codex ? codex_capped_tail(*path) : capped_tail(*path);
      m.newest_assistant = ev.newest_assistant;
      m.excerpt = ev.excerpt;
      m.cap_unknown = ev.cap_unknown;
      // The flag is derived from the excerpt alone, so a capped member has a text to search for a
      // reset time.
      m.capped = m.excerpt.has_value();
      // A mark past the ceiling still holds the session: a compaction that never
      // wrote its boundary is no evidence that the session is free again.
      const auto state = compaction::compaction_state(scan.agents_home, m.harness, m.session_id.value_or(""),
                                                      fs::path(*path), now);
      const auto* unknown = std::get_if<compaction::Unknown>(&state);
      if (std::holds_alternative<compaction::Compacting>(state) ||
          (unknown && unknown->reason == compaction::kPastCeiling))
        m.held = "compacting";
    } else if (key && !resolved) {
      // Keeps a failed lookup apart from a transcript that does not exist. Both set `cap_unknown`,
      // so the member does not count as measured.
      m.cap_unknown = "transcript-resolver-unavailable: " + resolved.error();
    } else {
      m.cap_unknown = "transcript-not-found";
    }
    out.members.push_back(std::move(m));
  }
  return out;
}

// Maps account names to zones from the settings files. `emplace` does not replace an entry, so the
// earliest file naming an account decides.
std::map<std::string, std::string> settings_zones(const std::vector<fs::path>& candidates) {
  std::map<std::string, std::string> zones;
  for (const auto& p : candidates) {
    auto text = read_small(p);
    if (!text) continue;
    try {
      const YAML::Node doc = YAML::Load(*text);
      // The key is looked up only in a map, so an empty or scalar document is simply skipped.
      const YAML::Node accounts = doc.IsMap() ? doc["accounts"] : YAML::Node();
      if (!accounts.IsMap()) continue;
      for (const auto& entry : accounts) {
        if (!entry.first.IsScalar() || !entry.second.IsMap()) continue;
        const YAML::Node tz = entry.second["reset_timezone"];
        if (!tz.IsScalar()) continue;
        zones.emplace(entry.first.as<std::string>(), tz.as<std::string>());
      }
    } catch (const YAML::Exception&) {
      // A file that fails to parse costs only its own zones; the remaining candidates are still
      // read.
      continue;
    }
  }
  return zones;
}

// Looks up the reset recorded for the account in the runtime state. A file, key or number that is
// missing is no error but none, and the caller then turns to the excerpts.
std::optional<std::int64_t> rate_limited_until(const fs::path& state, const std::string& account) {
  auto text = read_small(state);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc) return std::nullopt;
  const Json* health = at_key(*doc, "provider_health");
  const Json* entry = health ? at_key(*health, account.c_str()) : nullptr;
  const Json* until = entry ? at_key(*entry, "rate_limited_until") : nullptr;
  if (!until || !until->is_number()) return std::nullopt;
  if (until->is_number_unsigned()) {
    const auto u = until->get<std::uint64_t>();
    // Too large a value is capped at INT64_MAX and so still reads as a reset in the future.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (until->is_number_integer()) return until->get<std::int64_t>();
  const double d = until->get<double>();
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these cases
  // are settled before the cast. NaN becomes 0, a reset long past.
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace

// Only an unreadable registry makes this fail. Gaps in transcripts, zones or runtime state show up
// as unknown members or missing fields within the snapshot.
Result<CapSnapshot, std::string> snapshot_with(const CapScan& scan, std::int64_t now,
                                               const agents_config::ProviderCapConfig& settings) {
  auto doc = registry_store::read(scan.registry_path);
  if (!doc) return Err("registry unreadable: " + doc.error().message());
  const Json* agents = at_key(*doc, "agents");
  // A registry without an agents array counts as having no rows and yields a snapshot without
  // lanes.
  const Json rows = agents && agents->is_array() ? *agents : Json::array();
  const auto zones = settings_zones(scan.settings_candidates);
  auto found = members_from_rows(rows, scan, now);

  // The sorted map orders lanes by provider and then account, so equal input gives the same lane
  // order.
  std::map<std::pair<std::string, std::string>, std::vector<CapMember>> groups;
  for (auto& m : found.members) groups[{m.provider, m.account}].push_back(std::move(m));

  CapSnapshot snap;
  for (auto& [key, members] : groups) {
    CapLane lane;
    lane.provider = key.first;
    lane.account = key.second;
    lane.lane = key.first + ":" + key.second;
    std::size_t capped = 0, measured = 0;
    for (const auto& m : members) {
      capped += m.capped ? 1 : 0;
      // A member counts as measured when its transcript gave a verdict, capped or not.
      measured += m.cap_unknown ? 0 : 1;
    }
    // Precedence runs from specific to general: the settings files by account, then the
    // configuration records by account, then those by provider.
    std::optional<std::string> zone;
    if (auto it = zones.find(lane.account); it != zones.end()) {
      zone = it->second;
    } else if (auto a = scan.reset_timezones.find(lane.account); a != scan.reset_timezones.end()) {
      zone = a->second;
    } else if (auto p = scan.reset_timezones.find(lane.provider); p != scan.reset_timezones.end()) {
      zone = p->second;
    }
    if (!zone) lane.missing_reset_timezone = {lane.account};
    // The recorded reset takes precedence. Only without one are the capped members' excerpts
    // searched, and the latest time found is taken.
    std::optional<std::int64_t> reset = rate_limited_until(scan.runtime_state_path, lane.account);
    if (!reset) {
      for (const auto& m : members) {
        if (!m.capped || !m.excerpt) continue;
        if (auto r = reset_epoch_from_excerpt(*m.excerpt, zone, now); r && (!reset || *r > *reset)) reset = r;
      }
    }
    // A reset lies either ahead or behind, so at most one of the two fields is set. One that falls
    // exactly on `now` counts as passed.
    if (reset && *reset > now) lane.reset_epoch = reset;
    if (reset && *reset <= now) lane.reset_passed_epoch = reset;

    // Dereferences `reset`, so it may be called only once a reset is known to exist. True means a
    // capped message is stamped later than the reset, so the limit was hit again.
    auto answered_since_reset = [&] {
      for (const auto& m : members) {
        if (!m.capped || !m.newest_assistant) continue;
        if (auto t = parse_stamp(*m.newest_assistant); t && *t > *reset) return true;
      }
      return false;
    };
    // The order of the tests matters. With a quorum of 2 and one capped member, the lane is open
    // while the reset lies ahead, returning once it has passed without a newer cap message, and
    // closed when no reset is known.
    if (!reset && measured == 0) {
      lane.state = "unmeasured";
    } else if (reset && *reset <= now && capped > 0 && !answered_since_reset()) {
      lane.state = "returning";
    } else if (capped >= settings.quorum || (capped > 0 && reset && *reset > now)) {
      lane.state = "open";
    } else {
      lane.state = "closed";
    }
    lane.members = std::move(members);
    snap.lanes.push_back(std::move(lane));
  }
  snap.measured_at = epoch_to_rfc3339(now);
  snap.measured_at_epoch = now;
  snap.resolver_unavailable = found.resolver_error;
  return snap;
}

// Folds a provider's lanes into one state by taking the highest rank: one closed and one open
// account make the provider open. An unknown state text ranks lowest.
std::map<std::string, std::string> quota_states_from_snapshot(const CapSnapshot& snap) {
  auto rank = [](const std::string& s) {
    if (s == "open") return 4;
    if (s == "returning") return 3;
    if (s == "unmeasured") return 2;
    if (s == "closed") return 1;
    return 0;
  };
  std::map<std::string, std::string> out;
  for (const auto& l : snap.lanes) {
    auto [it, fresh] = out.emplace(l.provider, l.state);
    if (!fresh && rank(l.state) > rank(it->second)) it->second = l.state;
  }
  return out;
}

// ---- persisted copy ----

namespace {

// The compact text of the records written straight from the fields: the
// persisted file and the status answer are written on every read of a lane
// state, and a JSON tree built only to be printed would double their cost.
void put_key(std::string& out, const char* key) {
  // Keys are written without escaping, so only plain literals may be passed.
  out += '"';
  out += key;
  out += "\":";
}
// Each `put_` helper for a value leaves a trailing comma, which the code closing the object has to
// overwrite or remove.
void put_text(std::string& out, const char* key, const std::string& v) {
  put_key(out, key);
  json_text::append_compact_string(out, v, false);
  out += ',';
}
void put_opt(std::string& out, const char* key, const std::optional<std::string>& v) {
  put_key(out, key);
  if (v) {
    json_text::append_compact_string(out, *v, false);
  } else {
    out += "null";
  }
  out += ',';
}
void put_opt(std::string& out, const char* key, const std::optional<std::int64_t>& v) {
  put_key(out, key);
  out += v ? std::to_string(*v) : "null";
  out += ',';
}

void append_member(std::string& out, const CapMember& m) {
  out += '{';
  put_text(out, "name", m.name);
  put_opt(out, "session_id", m.session_id);
  put_text(out, "harness", m.harness);
  put_text(out, "provider", m.provider);
  put_text(out, "account", m.account);
  put_opt(out, "node", m.node);
  put_opt(out, "cwd", m.cwd);
  put_opt(out, "transcript", m.transcript);
  put_key(out, "capped");
  out += m.capped ? "true," : "false,";
  put_opt(out, "cap_unknown", m.cap_unknown);
  put_opt(out, "newest_assistant", m.newest_assistant);
  put_opt(out, "held", m.held);
  put_opt(out, "excerpt", m.excerpt);
  // Turns the last trailing comma into the closing brace, so the final field must be written by a
  // helper that leaves one.
  out.back() = '}';
}

void append_lane(std::string& out, const CapLane& l) {
  out += '{';
  put_text(out, "lane", l.lane);
  put_text(out, "provider", l.provider);
  put_text(out, "account", l.account);
  put_opt(out, "reset_epoch", l.reset_epoch);
  put_opt(out, "reset_passed_epoch", l.reset_passed_epoch);
  put_key(out, "missing_reset_timezone");
  out += '[';
  for (const auto& z : l.missing_reset_timezone) {
    json_text::append_compact_string(out, z, false);
    out += ',';
  }
  // For an empty list the last character is the bracket, and nothing is removed.
  if (out.back() == ',') out.pop_back();
  out += "],";
  put_text(out, "state", l.state);
  put_key(out, "members");
  out += '[';
  for (const auto& m : l.members) {
    append_member(out, m);
    out += ',';
  }
  if (out.back() == ',') out.pop_back();
  out += "]}";
}

}  // namespace

std::string lanes_text(const std::vector<CapLane>& lanes) {
  std::string out = "[";
  for (const auto& l : lanes) {
    append_lane(out, l);
    out += ',';
  }
  // The same comma rule as inside a lane: without lanes the text stays "[" and closes to "[]".
  if (out.back() == ',') out.pop_back();
  out += ']';
  return out;
}

std::string snapshot_text(const CapSnapshot& snap) {
  std::string out = "{\"lanes\":" + lanes_text(snap.lanes) + ",";
  put_text(out, "measured_at", snap.measured_at);
  put_key(out, "measured_at_epoch");
  out += std::to_string(snap.measured_at_epoch) + ",";
  // Has to be followed by the brace replacement below, which uses up the comma this call leaves.
  put_opt(out, "resolver_unavailable", snap.resolver_unavailable);
  out.back() = '}';
  return out;
}

// Writes to a temporary file and renames it over the old one, so a reader finds either the
// previous snapshot or the new one, not half of one. Failures are not reported; the old copy
// simply stays.
void persist_snapshot(const fs::path& agents_home, const CapSnapshot& snap) {
  const fs::path dir = agents_home / "provider-cap";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  // The process id keeps two processes that write at once from sharing a temporary file. It lies
  // in the target directory because a rename works only within one file system.
  const fs::path tmp = dir / (".snapshot.tmp-" + std::to_string(::getpid()));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << snapshot_text(snap);
    // Closing before the check brings out errors that appear only when buffered data is flushed; a
    // short file must not replace the good one.
    out.close();
    if (!out) return;
  }
  fs::rename(tmp, dir / "snapshot.json", ec);
}

// All or nothing: one lane that cannot be read drops the whole snapshot, because a partial one
// would look like a provider without trouble.
std::optional<CapSnapshot> snapshot_from_text(std::string_view text) {
  auto doc = json_text::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* lanes = at_key(*doc, "lanes");
  const Json* at = at_key(*doc, "measured_at");
  const Json* epoch = at_key(*doc, "measured_at_epoch");
  if (!lanes || !lanes->is_array() || !at || !at->is_string() || !epoch || !epoch->is_number_integer()) {
    return std::nullopt;
  }
  // A time above INT64_MAX would turn negative in the conversion below.
  if (epoch->is_number_unsigned() && epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  CapSnapshot snap;
  for (const auto& l : *lanes) {
    auto lane = lane_from_json(l);
    if (!lane) return std::nullopt;
    snap.lanes.push_back(std::move(*lane));
  }
  snap.measured_at = at->get<std::string>();
  snap.measured_at_epoch = epoch->get<std::int64_t>();
  // Read leniently: null, a missing key or another type all mean that no resolver failure was
  // recorded.
  snap.resolver_unavailable = text_at(*doc, "resolver_unavailable");
  return snap;
}

std::optional<CapSnapshot> read_persisted_snapshot(const fs::path& agents_home) {
  auto text = read_small(agents_home / "provider-cap" / "snapshot.json");
  if (!text) return std::nullopt;
  return snapshot_from_text(*text);
}

// ---- operator questions ----

std::string lane_file_token(std::string_view lane) {
  // Replaces the characters that separate directories or the parts of a lane name, so "zai:main"
  // yields "zai_main" and the file stays in its directory.
  std::string out(lane);
  for (auto& c : out) {
    if (c == '/' || c == ':') c = '_';
  }
  return out;
}

fs::path question_path(const fs::path& base, std::string_view lane) {
  return base / "provider-cap" / ("question-" + lane_file_token(lane) + ".json");
}

fs::path decision_path(const fs::path& base, std::string_view lane) {
  return base / "provider-cap" / ("decision-" + lane_file_token(lane) + ".json");
}

fs::path questions_path(const fs::path& path) { return event_store::questions_path(path); }

// Writes the row as compact JSON, so that it fits on one line of the journal.
Result<void, std::string> append_questions_row(const fs::path& journal, const Json& row) {
  auto r = event_store::file_question(journal, json_text::compact_dumps(row, false));
  if (!r) return Err(r.error().message());
  return {};
}

// Files the closing row first and then removes the question file. The result speaks only for the
// removal; whether the row was written is not reported.
Result<void, std::string> close_operator_question(const fs::path& agents_home, std::string_view lane,
                                                  std::string_view answer, std::string_view closed_by,
                                                  std::int64_t now) {
  Json row = Json::object();
  row["ts"] = epoch_to_rfc3339(now);
  row["type"] = "operator_question_closed";
  row["source"] = "provider-cap";
  Json data = Json::object();
  // The id uses the lane name as it is, "provider-cap:zai:main", not the form used in file names.
  data["question_id"] = "provider-cap:" + std::string(lane);
  data["answer"] = std::string(answer);
  data["closed_by"] = std::string(closed_by);
  row["data"] = std::move(data);
  (void)append_questions_row(questions_path(agents_home), row);
  std::error_code ec;
  const fs::path q = question_path(agents_home, lane);
  if (!fs::remove(q, ec)) {
    // `remove` answers false without an error code when the file was not there. That is turned
    // into an explicit error, so closing a question twice is reported.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Err(q.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace jiv::provider_cap
