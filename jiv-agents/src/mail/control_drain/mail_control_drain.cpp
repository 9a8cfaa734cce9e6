/*
 * Reads the mail bus, a file of JSON lines, and hands a session its pending control mail as a hook
 * answer. run parses the arguments and calls drain, which returns at once unless a flag file
 * exists for one of the session's keys. Otherwise drain reads the bus, leaves out withdrawn and
 * already shown messages, moves the cursors, removes the flags and returns JSON for run to print.
 * A cursor holds the id of the last message handled, which is looked up in bus order to find where
 * to go on. unread_messages uses the same helpers but changes no file.
 */
#include "mail/control_drain/mail_control_drain.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_drive.h"
#include "mail/header/mail_header.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_control_drain {

namespace {

std::optional<std::string> str(const Json& msg, const char* key) {
  if (!msg.is_object()) return std::nullopt;
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

}  // namespace

std::filesystem::path bus_log_path(const std::filesystem::path& default_dir) {
  // A value that is not UTF-8 is passed over like an empty one: no reader of
  // the bus should take a garbled directory for its place.
  auto usable = [](const std::optional<std::string>& v) { return v && !v->empty() && text::valid_utf8(*v); };
  if (auto d = env::var("JIV_BUS_DIR"); usable(d)) return std::filesystem::path(*d) / "messages.jsonl";
  if (auto r = env::var("JIV_INBOX_ROOT"); usable(r)) return std::filesystem::path(*r) / ".bus" / "messages.jsonl";
  return default_dir / "bus" / "messages.jsonl";
}

std::vector<Json> parse_bus_lines(std::string_view text) {
  std::vector<Json> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is blank or does not parse is dropped without notice, so one half-written line
    // does not hide the others. The rest keep their file order, on which the cursors rely.
    if (!blank(line))
      if (auto v = json_text::parse(line)) out.push_back(std::move(*v));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::vector<Json>> read_bus(const std::filesystem::path& log) {
  auto text = safe_read::read_regular(log, safe_read::kStoreDocCap);
  if (!text) return std::nullopt;
  return parse_bus_lines(*text);
}

// The "landed" and "withdraw" notices are not mail to hand over, nor is a message whose `delivery`
// names one of the routes below. A message with neither field is deliverable.
bool deliverable(const Json& msg) {
  auto kind = str(msg, "kind");
  if (kind && (*kind == "landed" || *kind == "withdraw")) return false;
  auto d = str(msg, "delivery");
  return !(d && (*d == "typed" || *d == "cross-session" || *d == "hosted"));
}

std::set<std::string> withdrawn_ids(const std::vector<Json>& msgs) {
  // Built over the whole list before a notice is looked at, so a notice may stand before or after
  // its target. The pointers refer into `msgs`; for a repeated id the last message wins.
  std::map<std::string, const Json*> by_id;
  for (const auto& m : msgs)
    if (auto id = str(m, "id")) by_id[*id] = &m;
  std::set<std::string> out;
  for (const auto& m : msgs) {
    if (str(m, "kind") != std::optional<std::string>("withdraw")) continue;
    // The notice's own id counts as withdrawn too, even when its target is unknown.
    if (auto id = str(m, "id")) out.insert(*id);
    auto meta = m.find("meta");
    if (meta == m.end()) continue;
    auto target = str(*meta, "withdraws");
    if (!target) continue;
    auto it = by_id.find(*target);
    // A withdraw notice takes back only mail between the same two parties.
    if (it != by_id.end() && str(*it->second, "from") == str(m, "from") && str(*it->second, "to") == str(m, "to"))
      out.insert(*target);
  }
  return out;
}

// The result points into `msgs`, which must outlive it. The cursor is only read here, so repeated
// calls list the same mail until something else moves it.
std::vector<const Json*> unread_messages(const std::filesystem::path& bus_dir, const std::vector<Json>& msgs,
                                         const std::string& handle) {
  // With no cursor, or one whose id is not in `msgs`, the start stays at 0 and the whole bus is
  // considered; a cursor found at index 4 starts the list at 5.
  size_t from = 0;
  if (auto seen = read_cursor(main_cursor_path(bus_dir, handle)))
    for (size_t i = 0; i < msgs.size(); ++i)
      if (str(msgs[i], "id") == seen) {
        from = i + 1;
        break;
      }
  auto withdrawn = withdrawn_ids(msgs);
  std::vector<const Json*> out;
  for (size_t i = from; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (str(m, "to") != handle || !deliverable(m)) continue;
    auto id = str(m, "id");
    if (!id || id->empty() || withdrawn.count(*id)) continue;
    out.push_back(&m);
  }
  return out;
}

std::vector<Json> read_bus_segments(const std::filesystem::path& bus) {
  std::vector<Json> out;
  // A file that is not UTF-8 text is no bus file: none of its lines is taken.
  auto take = [&](const std::filesystem::path& p) {
    auto text = safe_read::read_regular(p, safe_read::kStoreDocCap);
    if (!text || !text::valid_utf8(*text)) return;
    for (auto& l : parse_bus_lines(*text)) out.push_back(std::move(l));
  };
  const std::filesystem::path dir = bus.parent_path();
  if (!dir.empty()) {
    const std::string prefix = text::utf8_lossy(bus.filename().string()) + ".";
    std::vector<std::pair<uint64_t, std::filesystem::path>> generations;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = text::utf8_lossy(it->path().filename().string());
      if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
      // The rest of the name must be a decimal number, so a neighbour such as messages.jsonl.lock
      // is passed over.
      if (auto n = text::parse_decimal<uint64_t>(std::string_view(name).substr(prefix.size())))
        generations.emplace_back(*n, it->path());
    }
    // Higher numbers come first and the live file last, ordered by value and not by text: 10, 2,
    // 1, then messages.jsonl.
    std::stable_sort(generations.begin(), generations.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& g : generations) take(g.second);
  }
  take(bus);
  return out;
}

// ---- the control drain ----

namespace {

namespace fs = std::filesystem;

/// How much of a transcript's end is read for the ids it shows: older
/// deliveries are far behind, and a miss only lists a message again.
constexpr std::size_t kTranscriptTailCap = std::size_t{64} << 20;
/// How far past an envelope's opening its id attribute is looked for.
constexpr std::size_t kEnvelopeSpan = 400;

// Lines split at "\n", a "\r" before it dropped.
template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// Mail may name a session by its full key, its first eight characters or its last eight:
// "0A1B2C3D4E" gives "0a1b2c3d4e", "0a1b2c3d" and "1b2c3d4e". Characters are counted, not bytes,
// so a key is not cut inside a multi-byte one. At exactly eight all three are equal, and removing
// duplicates keeps a key from being drained twice.
std::vector<std::string> key_set(std::string_view session) {
  const std::string key = session_key(session);
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t i = 0; i < key.size(); i += text::decode_lenient(key, i).len) starts.push_back(i);
  std::vector<std::string> keys{key};
  if (starts.size() > 7) {
    keys.push_back(key.substr(0, starts.size() > 8 ? starts[8] : key.size()));
    keys.push_back(key.substr(starts[starts.size() - 8]));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// symlink_status does not follow links, so a flag that is a dangling link still counts as present.
bool present_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string trim_newlines(std::string body) {
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size()) {
    auto cp = text::decode_lenient(t, i);
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return i;
}

}  // namespace

// An option takes the next word as its value whatever it looks like, and a repeated option keeps
// the last value. On failure `error` holds the reason and no value is returned.
std::optional<HookArgs> parse_args(Words args, std::string& error) {
  std::optional<std::string> bus_dir, session;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--bus-dir") {
      if (i + 1 >= args.size()) return error = "--bus-dir needs a path", std::nullopt;
      bus_dir = args[++i];
    } else if (a == "--session") {
      if (i + 1 >= args.size()) return error = "--session needs an id", std::nullopt;
      session = args[++i];
    } else {
      return error = "unknown argument " + a, std::nullopt;
    }
  }
  if (!bus_dir) return error = "--bus-dir is required", std::nullopt;
  if (!session) return error = "--session is required", std::nullopt;
  return HookArgs{*bus_dir, *session};
}

int run(Words args) {
  std::string error;
  auto parsed = parse_args(args, error);
  if (!parsed) {
    std::fprintf(stderr, "mail-inject --control-drain: %s\n", error.c_str());
    return 2;
  }
  if (auto answer = drain(parsed->bus_dir, parsed->session)) {
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  return 0;
}

// Ids that start with "ses_" keep their case; others are lower-cased, so the names of their flags
// and cursors do not depend on how the id was typed.
std::string session_key(std::string_view session) {
  if (session.substr(0, 4) == "ses_") return std::string(session);
  return text::unicode_lower(session);
}

bool is_control(std::string_view body) {
  std::optional<std::string_view> first;
  each_line(body, [&](std::string_view line) {
    if (!first && !text::trim(line, text::Blanks::Unicode).empty()) first = text::trim(line, text::Blanks::Unicode);
  });
  // The first non-blank line decides, whatever its case: "CONTROL: stop" is control mail, while
  // "hello" followed by a line "control: stop" is not. rfind from position 0 tests just the
  // prefix.
  return first && text::unicode_lower(*first).rfind("control:", 0) == 0;
}

// The "control:" prefix keeps this cursor apart from the main one of the same name, so draining
// control mail does not mark other mail as read.
fs::path cursor_path(const fs::path& bus_dir, std::string_view key) {
  return bus_dir / "cursors" / ("control:" + std::string(key) + ".json");
}

fs::path flag_path(const fs::path& bus_dir, std::string_view key) {
  return bus_dir / "control-pending" / (std::string(key) + ".flag");
}

fs::path main_cursor_path(const fs::path& bus_dir, std::string_view handle) {
  return bus_dir / "cursors" / (std::string(handle) + ".json");
}

// Each failure, from a missing file to a missing field, reads as no cursor, and callers then start
// at the beginning of the bus.
std::optional<std::string> read_cursor(const fs::path& cursor) {
  auto text = safe_read::read_regular(cursor, safe_read::kSmallRecordCap);
  if (!text) return std::nullopt;
  auto cur = json_text::parse(*text);
  if (!cur) return std::nullopt;
  return str(*cur, "last_seen_id");
}

void write_cursor(const fs::path& cursor, std::string_view last_seen_id) {
  Json c = Json::object();
  c["last_seen_id"] = std::string(last_seen_id);
  c["ts"] = time_text::isoformat(time_text::now());
  // A reader sees the old cursor or the new one whole; a failure keeps the old.
  (void)atomic_file::write_file_atomic(cursor, json_text::compact_dumps(c, false) + "\n");
}

std::vector<Json> read_live_bus(const fs::path& bus_dir) {
  return read_bus(bus_dir / "messages.jsonl").value_or(std::vector<Json>{});
}

std::optional<std::string> transcript_plain_text(const fs::path& transcript) {
  auto read = safe_read::read_regular_tail(transcript, kTranscriptTailCap);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  // A tail cut mid-line starts at the next whole line (and whole character).
  if (text.size() == kTranscriptTailCap) {
    // Text of exactly the cap is taken as cut, and its first line is dropped even if it was whole;
    // with no newline in it nothing remains.
    const auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  if (!text::valid_utf8(text)) return std::nullopt;
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') continue;
    plain += text[i];
  }
  return plain;
}

// No value means the transcript is missing or unreadable, which differs from an empty set: drain
// then cannot tell what was shown and leaves nothing out on that ground.
std::optional<std::set<std::string>> present_mail_ids(const fs::path& projects, const std::string& session) {
  auto path = claude_drive::find_transcript_in(projects, session);
  if (!path) return std::nullopt;
  auto text = transcript_plain_text(*path);
  if (!text) return std::nullopt;
  const std::string& plain = *text;
  std::set<std::string> ids;
  each_line(plain, [&](std::string_view line) {
    if (auto id = mail_header::delivered_msg_id(line)) ids.insert(*id);
  });
  // Envelopes are looked for in the unescaped copy too, so one written inside a
  // JSON string (as every transcript line holds its turns) is seen.
  constexpr std::string_view kOpen = "<jiv_mail";
  constexpr std::string_view kAttr = "id=\"";
  for (size_t at = plain.find(kOpen); at != std::string::npos; at = plain.find(kOpen, at)) {
    // The span ends at the nearer of the closing bracket and 400 bytes, then steps back off UTF-8
    // continuation bytes so that it is not cut inside a character. An envelope with id="m7" in its
    // span yields m7.
    size_t end = std::min(plain.size(), at + kEnvelopeSpan);
    if (auto gt = plain.find('>', at); gt != std::string::npos && gt < end) end = gt;
    while (end < plain.size() && end > at && (static_cast<unsigned char>(plain[end]) & 0xC0) == 0x80) --end;
    const std::string_view span(plain.data() + at, end - at);
    if (auto a = span.find(kAttr); a != std::string_view::npos)
      if (auto q = span.find('"', a + kAttr.size()); q != std::string_view::npos)
        ids.insert(std::string(span.substr(a + kAttr.size(), q - a - kAttr.size())));
    at = end;
  }
  return ids;
}

// Rewrites system-reminder tags in square brackets, so that one inside a message body does not
// open or close a block within the one drain puts around the mail. Letter case and blanks around
// the slash and the name make no difference.
std::string defang(std::string_view t) {
  constexpr std::string_view kName = "system-reminder";
  std::string out;
  out.reserve(t.size());
  size_t copied = 0;
  for (size_t lt = t.find('<'); lt != std::string_view::npos; lt = t.find('<', lt + 1)) {
    size_t i = skip_blanks(t, lt + 1);
    bool closing = false;
    if (i < t.size() && t[i] == '/') {
      closing = true;
      i = skip_blanks(t, i + 1);
    }
    if (t.size() - i < kName.size() || !text::ascii_iequals(t.substr(i, kName.size()), kName)) continue;
    i = skip_blanks(t, i + kName.size());
    if (i >= t.size() || t[i] != '>') continue;
    out.append(t.substr(copied, lt - copied));
    out += closing ? "[/system-reminder]" : "[system-reminder]";
    copied = i + 1;
    lt = i;
  }
  out.append(t.substr(copied));
  return out;
}

std::optional<std::string> drain(const fs::path& bus_dir, const std::string& session) {
  const auto keys = key_set(session);
  bool flagged = false;
  for (const auto& k : keys) flagged = flagged || present_entry(flag_path(bus_dir, k));
  // Without a flag neither the bus nor the transcript is read.
  if (!flagged) return std::nullopt;

  const auto msgs = read_live_bus(bus_dir);
  const auto withdrawn = withdrawn_ids(msgs);
  const auto present = present_mail_ids(claude_drive::claude_projects_dir(), session);
  std::vector<std::string> blocks;
  for (const auto& key : keys) {
    size_t from = 0;
    if (auto seen = read_cursor(cursor_path(bus_dir, key)))
      for (size_t i = 0; i < msgs.size(); ++i)
        if (str(msgs[i], "id") == seen) {
          from = i + 1;
          break;
        }
    std::optional<std::string> last;
    for (size_t i = from; i < msgs.size(); ++i) {
      const Json& m = msgs[i];
      // The keys differ from one another, so a message matches at most one of them and is not
      // listed twice.
      if (str(m, "to") != key || !deliverable(m)) continue;
      auto id = str(m, "id");
      auto body = str(m, "body");
      if (!id || id->empty() || withdrawn.count(*id) || !body || !is_control(*body)) continue;
      // Set before the transcript test, so that the cursor also passes messages the session has
      // already seen. Mail skipped above does not move it.
      last = *id;
      if (present && present->count(*id)) continue;
      blocks.push_back("\n--- from " + str(m, "from").value_or("") + " (" + str(m, "ts").value_or("") +
                       ")  id:" + *id + " ---\n" + trim_newlines(*body));
    }
    // Written before the answer goes out: mail whose answer is lost is not handed over twice.
    if (last) write_cursor(cursor_path(bus_dir, key), *last);
  }
  // The flags go even when no block was made; otherwise each later call would read the bus again
  // for nothing.
  for (const auto& k : keys) {
    std::error_code ec;
    fs::remove(flag_path(bus_dir, k), ec);
  }
  if (blocks.empty()) return std::nullopt;
  // Only the mail is defanged; doing it to the finished text would rewrite the wrapper's own tags.
  const std::string context = "<system-reminder>\n[jiv agents mail] CONTROL delivery (tool boundary):" +
                              defang(text::join(blocks, "\n")) + "\n</system-reminder>";
  Json answer = Json::object();
  answer["hookSpecificOutput"] = Json{{"hookEventName", "PreToolUse"}, {"additionalContext", context}};
  return json_text::compact_dumps(answer, false);
}

}  // namespace jiv::mail_control_drain
