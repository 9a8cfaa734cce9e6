/*
 * Recovers messages that sessions sent each other from their JSONL transcripts and can append them
 * to the bus. A run walks the roots for transcripts, gathers sends and received blocks from them
 * into one `Scan`, indexes the blocks by a normalized head of their text, and joins a send to a
 * block when exactly one transcript received that head. The pairs are then either listed or, with
 * `--apply`, written after the bus has been read for what it already holds. Index and pairs keep
 * pointers into the `Scan` vectors, so scanning must be finished before joining starts, and the
 * vectors must not change afterwards.
 */
#include "mail/backfill/mail_backfill.h"

#include <sys/stat.h>

#include <map>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/regex/regex_engine.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "evidence/provenance/turns.h"
#include "home/paths/paths.h"
#include "mail/announce/announce.h"
#include "mail/chats/chats.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/safe_read/safe_read.h"

namespace jiv::mail_backfill {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kDefaultSince = "2026-10-07T08:42:47Z";
constexpr std::string_view kDefaultUntil = "2026-10-07T12:52:39Z";
constexpr std::size_t kMaxLines = 200'000;
// A transcript line is one turn; a line past this is a pasted blob, not mail.
constexpr std::size_t kLineCap = std::size_t{64} << 20;
// Counted in characters of the normalized text. Texts that differ only after the first 120 count
// as equal, and a head under 40 is too weak to pair on. The 60 only shortens the text shown in a
// dry run.
constexpr std::size_t kPairHead = 120, kMinPairHead = 40, kRowHead = 60;
constexpr int kMaxDepth = 3;

// `(?s)` lets a body span lines, and the lazy `.*?` ends it at the first closing tag, so two
// blocks in a row do not merge. `\b` keeps longer tag names such as `cross-session-messages` out.
const regex::Regex& block_pattern() {
  static const regex::Regex r =
      *regex::Regex::compile(R"re((?s)<cross-session-message\b([^>]*)>(.*?)</cross-session-message>)re");
  return r;
}

// Matches double-quoted values only; the value may be empty, the name may not.
const regex::Regex& attribute_pattern() {
  static const regex::Regex r = *regex::Regex::compile(R"re(([a-zA-Z-]+)="([^"]*)")re");
  return r;
}

// A missing key and a value of another type both come back as an empty string, so callers need
// only one test.
std::string text_of(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result points into `row` and is valid only as long as `row` is.
const Json* content_of(const Json& row) {
  auto m = row.find("message");
  if (m == row.end() || !m->is_object()) return nullptr;
  auto c = m->find("content");
  return c == m->end() ? nullptr : &*c;
}

void sends_in(const Json& row, const std::string& transcript, std::vector<SendRow>& out) {
  const Json* content = content_of(row);
  if (!content || !content->is_array()) return;
  for (const auto& item : *content) {
    if (!item.is_object() || text_of(item, "type") != "tool_use" || text_of(item, "name") != "SendMessage") continue;
    // Gives the reference something to bind to when `input` is missing; the object test below then
    // rejects it like any other wrong type.
    static const Json kNull;
    auto in = item.find("input");
    const Json& input = in == item.end() ? kNull : *in;
    if (!input.is_object()) continue;
    // A `message` of another type is not made up for by `content`.
    auto body = input.contains("message") ? input.find("message") : input.find("content");
    if (body == input.end() || !body->is_string() || body->get<std::string>().empty()) continue;
    SendRow s;
    s.row_uuid = text_of(row, "uuid");
    s.row_ts = text_of(row, "timestamp");
    s.sender_session = text_of(row, "sessionId");
    s.body = body->get<std::string>();
    s.sender_transcript = transcript;
    if (auto sum = input.find("summary"); sum != input.end() && sum->is_string()) s.summary = sum->get<std::string>();
    out.push_back(std::move(s));
  }
}

// String content is returned as it stands. For an array, the `text` strings of its items are
// joined by single blanks and other items are ignored. Anything else gives an empty string, in
// which `scan_file` finds no block.
std::string user_content(const Json& row) {
  const Json* content = content_of(row);
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    joined += (first ? "" : " ") + t->get<std::string>();
    first = false;
  }
  return joined;
}

// Seconds with a fraction, the same unit as `ts_epoch`, so the two can be compared directly.
std::optional<double> mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

struct Scan {
  std::vector<SendRow> sends;
  std::vector<BlockRow> blocks;
};

// Rows are collected in a local `Scan` and handed over only after the whole file has been
// accepted. Without that, a file that turns out not to be UTF-8 halfway through would leave its
// earlier rows behind.
void scan_file(const fs::path& file, double since, double until, Scan& scan) {
  auto modified = mtime_of(file);
  // A file last modified before the window opens is skipped unread. There is no matching test
  // against `until`, because a transcript can go on growing after the window and still hold rows
  // from inside it.
  if (!modified || *modified < since) return;
  const std::string transcript = text::utf8_lossy(file.string());
  Scan here;
  std::size_t lines = 0;
  bool text_ok = true;
  auto read = safe_read::each_line(file, kLineCap, [&](std::string_view line) {
    if (++lines > kMaxLines) return false;
    if (!text::valid_utf8(line)) {
      text_ok = false;
      return false;
    }
    if (text::trim(line, text::Blanks::Unicode).empty()) return true;
    // Exceptions are switched off here, so a malformed line is discarded and the scan goes on with
    // the next one.
    Json row = Json::parse(line, nullptr, false);
    if (row.is_discarded() || !row.is_object()) return true;
    // Both bounds are inclusive. A row whose time is missing or unparseable is not filtered out.
    if (auto at = ts_epoch(text_of(row, "timestamp")); at && (*at < since || *at > until)) return true;
    const std::string type = text_of(row, "type");
    if (type == "assistant")
      sends_in(row, transcript, here.sends);
    else if (type == "user") {
      const std::string content = user_content(row);
      // A plain substring search spares most text the regular expression.
      if (content.find("<cross-session-message") == std::string::npos) return true;
      auto blocks = receiver_blocks_in(content, text_of(row, "sessionId"), transcript);
      here.blocks.insert(here.blocks.end(), blocks.begin(), blocks.end());
    }
    return true;
  });
  // A file that cannot be read as text is passed over whole.
  if (!read || !text_ok) return;
  scan.sends.insert(scan.sends.end(), here.sends.begin(), here.sends.end());
  scan.blocks.insert(scan.blocks.end(), here.blocks.begin(), here.blocks.end());
}

std::size_t word_count(std::string_view body) { return text::unicode_words(body).size(); }

std::string utc_now() { return time_text::rfc3339_seconds(time_text::now()); }

// `ts` is the time of the original send, while the time of the backfill goes to `meta`. `OnBus`
// compares that `ts`, so putting the current time there would break the match by head and time.
// The id also opens the message's own thread.
Json bus_line(const SendRow& s, const BlockRow& b, const std::string& id) {
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = id;
  line["ts"] = s.row_ts;
  line["thread"] = id;
  // Only an absent name falls back to the session id; one that is present but empty is kept.
  line["from"] = b.from_name ? *b.from_name : s.sender_session;
  line["to"] = b.receiving_session;
  line["kind"] = "send";
  line["delivery"] = "cross-session";
  line["from_session"] = s.sender_session;
  line["to_kind"] = "session";
  line["origin"] = "peer";
  if (s.summary) line["subject"] = *s.summary;
  line["word_count"] = word_count(s.body);
  Json meta = Json::object();
  meta["transport"] = "claude-cross-session";
  meta["sender_transcript"] = s.sender_transcript;
  meta["receiver_transcript"] = b.receiver_transcript;
  meta["to_session"] = b.receiving_session;
  meta["sender_row"] = s.row_uuid;
  meta["backfilled_at"] = utc_now();
  line["meta"] = meta;
  line["body"] = s.body;
  return line;
}

// The bus path is derived from the directory above the agents home, or from the home itself when
// it has no parent.
fs::path default_bus() {
  const fs::path home = paths::AgentsHome::from_env().path();
  const fs::path parent = home.parent_path();
  return mail_control_drain::bus_log_path(parent.empty() ? home : parent);
}

// What the bus already carries: the ids, and each message's head and time, so a
// message that reached the bus some other way is not written a second time.
struct OnBus {
  std::set<std::string> ids;
  std::set<std::pair<std::string, std::string>> heads;
  // Either match is enough: the id catches a rerun, the head with its time a message logged under
  // another id. Times are compared as text, so the same instant written as `Z` and as `+00:00`
  // counts as different.
  bool holds(const std::string& id, const SendRow& s) const {
    return ids.count(id) || heads.count({norm_head(s.body, kPairHead), s.row_ts});
  }
};

// Lines that are not objects are ignored. Id and head are gathered independently, so a line with
// only one of them still counts for that one.
OnBus read_on_bus(const fs::path& bus) {
  OnBus on;
  for (const auto& line : announce::read_bus_segments(bus)) {
    if (!line.is_object()) continue;
    if (auto id = line.find("id"); id != line.end() && id->is_string()) on.ids.insert(id->get<std::string>());
    auto body = line.find("body");
    auto ts = line.find("ts");
    if (body != line.end() && body->is_string() && ts != line.end() && ts->is_string())
      on.heads.insert({norm_head(body->get<std::string>(), kPairHead), ts->get<std::string>()});
  }
  return on;
}

}  // namespace

std::vector<Block> parse_blocks(std::string_view content) {
  std::vector<Block> out;
  std::size_t at = 0;
  while (at <= content.size()) {
    auto m = block_pattern().find(content, at);
    if (!m || !*m) break;
    Block b;
    const std::string_view attrs = (*m)->group(1).value_or("");
    b.body = std::string((*m)->group(2).value_or(""));
    std::size_t a = 0;
    while (a <= attrs.size()) {
      auto am = attribute_pattern().find(attrs, a);
      if (!am || !*am) break;
      std::string name((*am)->group(1).value_or("")), value((*am)->group(2).value_or(""));
      bool replaced = false;
      // A repeated name keeps its first position and takes the later value: `a="1" a="2"` gives
      // one entry, `a` with `2`.
      for (auto& [n, v] : b.attributes)
        if (n == name) {
          v = value;
          replaced = true;
        }
      if (!replaced) b.attributes.emplace_back(std::move(name), std::move(value));
      // Moves on by at least one position, so a match that did not advance could not loop forever.
      // The outer loop does the same.
      a = (*am)->end() > a ? (*am)->end() : a + 1;
    }
    out.push_back(std::move(b));
    at = (*m)->end() > at ? (*m)->end() : at + 1;
  }
  return out;
}

std::vector<BlockRow> receiver_blocks_in(const std::string& content, const std::string& session,
                                         const std::string& transcript) {
  std::vector<BlockRow> out;
  for (auto& b : parse_blocks(content)) {
    BlockRow r;
    r.body = std::move(b.body);
    r.receiving_session = session;
    r.receiver_transcript = transcript;
    // Without the attribute `from_name` stays unset, which `bus_line` tells apart from an empty
    // name.
    for (const auto& [n, v] : b.attributes)
      if (n == "from-name") r.from_name = v;
    out.push_back(std::move(r));
  }
  return out;
}

// Both sides of a comparison must pass through here with the same limit. The cut comes after the
// joining, so a head can end in a blank: "äöü ß" cut to 4 gives "äöü ".
std::string norm_head(std::string_view text, std::size_t limit) {
  std::string joined;
  for (auto w : text::unicode_words(text)) {
    if (w.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return std::string(text::first_code_points(joined, limit));
}

// Wraps the text in a row of its own so that the parser for transcript rows does the work and both
// read times alike.
std::optional<double> ts_epoch(std::string_view text) {
  const std::string_view t = text::trim(text, text::Blanks::Unicode);
  if (t.empty()) return std::nullopt;
  Json row = Json::object();
  row["timestamp"] = std::string(t);
  return provenance::turn_ts_epoch(row);
}

// The root is depth 0 and the walk stops above 3, so `root/1/2/3/x.jsonl` is found and
// `root/1/2/3/4/x.jsonl` is not. A directory that cannot be opened is passed over silently, and
// files already collected stay in `out`.
void collect_jsonl(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth > kMaxDepth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code tec;
    // The entry's own type: a link to a directory is not walked into.
    if (entry.is_directory(tec) && !entry.is_symlink(tec))
      collect_jsonl(entry.path(), depth + 1, out);
    else if (entry.path().extension() == ".jsonl")
      out.push_back(entry.path());
  }
}

// Depends only on the sending row, not on the receiver or the text. Changing the format would keep
// reruns from recognizing earlier lines by id.
std::string backfilled_id(std::string_view sender_session, std::string_view row_uuid) {
  const std::string hex = digest::hex(digest::sha256(std::string(sender_session) + "|" + std::string(row_uuid)));
  return "jvmail-bf-" + hex.substr(0, 12);
}

// Returns 2 for bad arguments, 1 when an append fails and 0 otherwise. Without a `--root` nothing
// is scanned, and the answer still comes out with zero counts.
int run_backfill(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::vector<fs::path> roots;
  std::string live, since_text, until_text;
  bool apply = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--root") {
      // Unlike the flags below, `--root` refuses a value starting with `--`, so a forgotten path
      // does not swallow the next flag.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        err << "mail-backfill run: --root needs a path\n";
        return 2;
      }
      roots.emplace_back(args[++i]);
    } else if (a == "--live" || a == "--since" || a == "--until") {
      // A flag at the end of the line gets an empty value, which means the default: the built-in
      // time, or the default bus.
      std::string value = i + 1 < args.size() ? args[++i] : std::string();
      (a == "--live" ? live : a == "--since" ? since_text : until_text) = std::move(value);
    } else if (a == "--apply") {
      apply = true;
    } else {
      err << "mail-backfill run: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (since_text.empty()) since_text = kDefaultSince;
  if (until_text.empty()) until_text = kDefaultUntil;
  auto since = ts_epoch(since_text);
  if (!since) {
    err << "mail-backfill run: unparseable --since value " << text::debug_quoted(since_text) << "\n";
    return 2;
  }
  // A bare date stands for its midnight, so `--until 2026-10-08` leaves out the rest of that day.
  auto until = ts_epoch(until_text);
  if (!until) {
    err << "mail-backfill run: unparseable --until value " << text::debug_quoted(until_text) << "\n";
    return 2;
  }
  std::vector<fs::path> files;
  for (const auto& r : roots) collect_jsonl(r, 0, files);
  Scan scan;
  for (const auto& f : files) scan_file(f, *since, *until, scan);

  // A block copied twice into one transcript counts once; the same text in
  // two transcripts makes every send of it ambiguous.
  std::map<std::string, std::vector<const BlockRow*>> by_head;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& b : scan.blocks) {
    std::string head = norm_head(b.body, kPairHead);
    // Of several copies in one transcript the first is kept, and its `from_name` is the one that
    // reaches the bus.
    if (!seen.insert({head, b.receiver_transcript}).second) continue;
    by_head[head].push_back(&b);
  }
  std::vector<std::pair<const SendRow*, const BlockRow*>> pairs;
  std::size_t skipped = 0;
  for (const auto& s : scan.sends) {
    const std::string head = norm_head(s.body, kPairHead);
    auto it = by_head.find(head);
    // Compares bytes to learn about characters: if the first 39 characters take fewer bytes than
    // the whole head, there are at least 40. A head of exactly 39 is returned whole, the sizes
    // agree, and the send is skipped.
    const bool long_enough = text::first_code_points(head, kMinPairHead - 1).size() < head.size();
    if (!long_enough || it == by_head.end() || it->second.size() != 1) {
      ++skipped;
      continue;
    }
    pairs.emplace_back(&s, it->second.front());
  }

  Json answer = Json::object();
  std::size_t written = 0;
  Json rows = Json::array();
  if (!apply) {
    for (const auto& [s, b] : pairs)
      rows.push_back(Json{{"ts", s->row_ts},
                          {"from_session", s->sender_session},
                          {"to_session", b->receiving_session},
                          {"body_head", norm_head(s->body, kRowHead)}});
  } else {
    const fs::path bus = live.empty() ? default_bus() : fs::path(live);
    const OnBus on = read_on_bus(bus);
    for (const auto& [s, b] : pairs) {
      // Without a uuid, all such sends of one session would hash to the same id. They count in
      // `joined` but neither in `written` nor in `skipped`.
      if (s->row_uuid.empty()) {
        err << "mail-backfill run: send without row uuid, no stable id; skipped\n";
        continue;
      }
      const std::string id = backfilled_id(s->sender_session, s->row_uuid);
      if (on.holds(id, *s)) continue;
      // A failure ends the run without an answer on `out`. Lines appended before it stay on the
      // bus, and a rerun passes over them by id.
      if (auto r = announce::append_line_open(bus, bus_line(*s, *b, id), chats::chats_dir()); !r) {
        err << "mail-backfill run: append failed: " << r.error() << "\n";
        return 1;
      }
      ++written;
    }
  }
  // `joined` can exceed `written`, since it also counts pairs the bus already holds. `skipped`
  // counts sends without a usable partner. In a dry run `written` is 0, and with `--apply` the
  // `rows` stay empty.
  answer["written"] = written;
  answer["joined"] = pairs.size();
  answer["skipped"] = skipped;
  answer["rows"] = rows;
  out << answer.dump() << "\n";
  return 0;
}

int run_mail_backfill(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] != "run") {
    err << "mail-backfill: unknown subcommand " << text::debug_quoted(args.empty() ? "" : args[0])
        << " (expected run)\n";
    return 2;
  }
  return run_backfill(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
}

int run_verb(std::span<const std::string> args) {
  return run_mail_backfill(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::mail_backfill
