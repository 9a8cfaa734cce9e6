#include "session/truth/truth_record.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/top_fields.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/header/mail_header.h"

namespace jiv::session_truth {

using json_text::pick_top_fields;
using json_text::PlainDoc;

namespace {

constexpr std::size_t kLastTextChars = 200;
constexpr std::size_t kFailureHeadChars = 120;
constexpr std::size_t kCodexBoundaryHead = 200;
constexpr std::size_t kBoundaryStampHead = 300;
constexpr std::size_t kBoundaryParseCap = 65536;

// Each pattern is compiled on first use; a function-local static makes that
// happen once even when threads race for it. The patterns are constants, so a
// failure to compile is a fault of this file, caught by its tests.
#define JIV_TRUTH_REGEX(name, pattern)                                     \
  const regex::Regex& name() {                                             \
    static const regex::Regex re = regex::Regex::compile(pattern).value(); \
    return re;                                                             \
  }

JIV_TRUTH_REGEX(watching_re, R"(<watching[>\s])")
JIV_TRUTH_REGEX(promise_re, R"(<promise[>\s])")
JIV_TRUTH_REGEX(api_error_re, R"(^API Error\b)")
JIV_TRUTH_REGEX(help_re, R"(<help[>\s])")
JIV_TRUTH_REGEX(option_prompt_re, R"([\[(](?:[Yy]/[Nn]|\d+(?:/\d+)+)[\])]\s*$)")
JIV_TRUTH_REGEX(boundary_stamp_re, R"re("timestamp":"([^"]+)")re")

#undef JIV_TRUTH_REGEX

// A text the engine cannot decide on (not UTF-8, past the match limit) counts as
// no match: the readers report nothing, they only fold less.
bool searches(const regex::Regex& re, std::string_view text) {
  auto hit = re.search(text);
  return hit.has_value() && *hit;
}

// A printable ASCII byte is no blank of any kind, and most texts open and end
// with one, so their ends need no decoding.
bool solid(char c) { return c > ' ' && c < 0x7F; }

std::string_view trim_blanks(std::string_view s) {
  if (!s.empty() && solid(s.front()) && solid(s.back())) return s;
  return text::trim(s, text::Blanks::Unicode);
}

std::string_view trim_start(std::string_view s) {
  if (!s.empty() && solid(s.front())) return s;
  std::string_view t = text::trim(s, text::Blanks::Unicode);
  return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

std::string_view trim_end(std::string_view s) {
  if (!s.empty() && solid(s.back())) return s;
  std::string_view t = text::trim(s, text::Blanks::Unicode);
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The words of the text joined by one space, at most `max_chars` code points.
// Words are copied whole; an ASCII byte is its own code point, so only the
// other bytes are decoded. Written into `out`, whose room is kept from the
// last text.
void collapse_head_into(std::string& out, std::string_view s, std::size_t max_chars) {
  out.clear();
  std::size_t chars = 0;
  std::size_t i = 0;
  auto blank_at = [&](std::size_t at, std::size_t& len) {
    const unsigned char byte = static_cast<unsigned char>(s[at]);
    if (byte < 0x80) {
      len = 1;
      return byte == ' ' || (byte >= '\t' && byte <= '\r');
    }
    auto cp = text::decode_lenient(s, at);
    len = cp.len;
    return cp.valid && text::is_unicode_space(cp.cp);
  };
  while (i < s.size() && chars < max_chars) {
    std::size_t len = 0;
    if (blank_at(i, len)) {
      i += len;
      continue;
    }
    if (!out.empty()) {
      out.push_back(' ');
      if (++chars == max_chars) break;
    }
    const std::size_t word = i;
    // Eight bytes at a time while all are printable ASCII: each is one code point and no blank.
    for (uint64_t w; i + sizeof w <= s.size() && chars + sizeof w <= max_chars; i += sizeof w, chars += sizeof w) {
      std::memcpy(&w, s.data() + i, sizeof w);
      constexpr uint64_t kOnes = 0x0101010101010101u;
      constexpr uint64_t kHighs = 0x8080808080808080u;
      if ((((w - kOnes * 0x21) & ~w) | w) & kHighs) break;
    }
    while (i < s.size() && chars < max_chars && !blank_at(i, len)) {
      i += len;
      ++chars;
    }
    out.append(s.substr(word, i - word));
  }
}

// The first `max_chars` code points of a valid or lenient UTF-8 text.
std::string_view head_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  // Eight bytes at a time while all are ASCII, each its own code point.
  for (uint64_t w; i + sizeof w <= s.size() && chars + sizeof w <= max_chars; i += sizeof w, chars += sizeof w) {
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & 0x8080808080808080u) break;
  }
  for (; i < s.size() && chars < max_chars; ++chars)
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : text::decode_lenient(s, i).len;
  return s.substr(0, i);
}

// Whether the head names a provider limit, its ASCII letters folded to lower
// case on the stack (the head is at most 120 code points of four bytes).
bool names_a_limit(std::string_view head) {
  std::array<char, 4 * kFailureHeadChars> lowered;
  if (head.size() > lowered.size()) head = head.substr(0, lowered.size());
  std::size_t i = 0;
  // Eight bytes at a time: a byte from 'A' to 'Z' gains 0x20, no other changes.
  for (uint64_t w; i + sizeof w <= head.size(); i += sizeof w) {
    std::memcpy(&w, head.data() + i, sizeof w);
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    const uint64_t low7 = w & ~kHighs;
    const uint64_t from_a = low7 + kOnes * (0x80 - 'A');
    const uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);
    const uint64_t upper = from_a & ~past_z & ~w & kHighs;
    w |= upper >> 2;
    std::memcpy(lowered.data() + i, &w, sizeof w);
  }
  for (; i < head.size(); ++i) {
    const char c = head[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  const std::string_view lower(lowered.data(), head.size());
  return lower.find("rate limit") != std::string_view::npos || lower.find("quota exceeded") != std::string_view::npos ||
         lower.find("usage limit") != std::string_view::npos;
}

bool api_error_at_start(std::string_view text) {
  const std::string_view start = trim_start(text);
  return start.starts_with("API Error") && searches(api_error_re(), start);
}

void bump(uint64_t& counter) {
  if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& value, const char* key) {
  const Json* v = member(value, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool member_is(const Json& value, const char* key, std::string_view want) {
  const Json* v = member(value, key);
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// Whether the line can hold a record, a model or a title: each needs a "type"
// of a few words, which the text then spells in quotes, unless a \u escape
// spells it otherwise. A line that cannot is left unparsed.
bool may_matter(std::string_view line, bool claude) {
  auto has = [&](std::string_view literal) { return line.find(literal) != std::string_view::npos; };
  if (has("\\u")) return true;
  if (claude) return has("\"assistant\"") || has("\"user\"") || has("\"agent-name\"");
  return has("\"response_item\"") || has("\"turn_context\"");
}

// The rules of the record parsers and of `model_of` and `title_of`, read from
// the views of a plain line. Each mirrors its counterpart over the whole
// document, member for member.
class PlainLine {
 public:
  using Node = PlainDoc::Node;
  // Every rule opens with the line's top-level "type", read once here.
  explicit PlainLine(const PlainDoc& doc) : doc_(doc), type_(doc.string_member(PlainDoc::kRoot, "type")) {}

  bool typed() const { return type_ != nullptr; }
  bool type_is(std::string_view want) const { return type_ && PlainDoc::text_is(*type_, want); }

  bool is(std::size_t object, std::string_view key, std::string_view want) const {
    const Node* n = doc_.string_member(object, key);
    return n && PlainDoc::text_is(*n, want);
  }
  std::optional<std::string> text(std::size_t object, std::string_view key) const {
    const Node* n = doc_.string_member(object, key);
    if (!n) return std::nullopt;
    return PlainDoc::text_of(*n);
  }

  // A String member as a view: of the line as written, or of `room` when it
  // holds an escape.
  std::optional<std::string_view> view(std::size_t object, std::string_view key, std::string& room) const {
    const Node* n = doc_.string_member(object, key);
    if (!n) return std::nullopt;
    if (!n->escaped) return n->raw;
    room = PlainDoc::text_of(*n);
    return std::string_view(room);
  }

  // As `extract_text`: a view of the line, or of `room` when the text is
  // decoded or joined from blocks.
  std::string_view content(std::optional<std::size_t> at, std::string& room) const {
    if (!at) return {};
    const Node& c = doc_.node(*at);
    if (c.kind == Node::String) {
      if (!c.escaped) return trim_blanks(c.raw);
      room = PlainDoc::text_of(c);
      return trim_blanks(room);
    }
    if (c.kind != Node::Array) return {};
    room.clear();
    auto append = [&](std::string_view piece) {
      const std::string_view t = trim_blanks(piece);
      if (t.empty()) return;
      if (!room.empty()) room.push_back(' ');
      room.append(t);
    };
    for (std::size_t b = doc_.first_child(*at); b < c.end; b = doc_.node(b).end) {
      if (const Node* t = doc_.string_member(b, "text")) {
        append(t->escaped ? std::string_view(PlainDoc::text_of(*t)) : t->raw);
      } else if (is(b, "type", "tool_use")) {
        append("[tool_use: " + text(b, "name").value_or("?") + "]");
      }
    }
    return room;
  }

  // The record rules of `parse_claude_record` and `parse_codex_record`, the
  // record's texts left as views.
  struct Record {
    std::string_view role;
    std::string_view text;
    std::optional<std::string_view> stamp;
  };
  struct Room {
    std::string type, role, text, stamp;
  };

  std::optional<Record> claude_record(Room& room) const {
    const std::size_t root = PlainDoc::kRoot;
    if (!type_) return std::nullopt;
    std::string_view type = type_->raw;
    if (type_->escaped) type = room.type = PlainDoc::text_of(*type_);
    if (type != "assistant" && type != "user") return std::nullopt;
    auto message = doc_.member(root, "message");
    if (!message || doc_.node(*message).kind != Node::Object) return std::nullopt;
    const std::string_view body = content(doc_.member(*message, "content"), room.text);
    if (body.empty()) return std::nullopt;
    return Record{view(*message, "role", room.role).value_or(type), body, view(root, "timestamp", room.stamp)};
  }

  std::optional<Record> codex_record(Room& room) const {
    const std::size_t root = PlainDoc::kRoot;
    if (!type_is("response_item")) return std::nullopt;
    auto payload = doc_.member(root, "payload");
    if (!payload || !is(*payload, "type", "message")) return std::nullopt;
    const std::string_view body = content(doc_.member(*payload, "content"), room.text);
    if (body.empty()) return std::nullopt;
    return Record{view(*payload, "role", room.role).value_or("?"), body, view(root, "timestamp", room.stamp)};
  }

  std::optional<std::string> model(bool claude) const {
    const std::size_t root = PlainDoc::kRoot;
    if (claude) {
      if (!type_is("assistant")) return std::nullopt;
      auto message = doc_.member(root, "message");
      if (!message) return std::nullopt;
      auto model = text(*message, "model");
      if (!model || *model == "<synthetic>") return std::nullopt;
      return model;
    }
    if (!type_is("turn_context")) return std::nullopt;
    auto payload = doc_.member(root, "payload");
    if (!payload) return std::nullopt;
    return text(*payload, "model");
  }

  std::optional<std::string> title() const {
    if (!type_is("agent-name")) return std::nullopt;
    auto name = text(PlainDoc::kRoot, "agentName");
    if (!name || text::trim(*name, text::Blanks::Unicode).empty()) return std::nullopt;
    return name;
  }

 private:
  const PlainDoc& doc_;
  const Node* type_;
};

// One record pushed, its facts made now or held for the end of the run.
void push_record(TailSummary& summary, std::string role, std::string_view text, std::optional<std::string_view> stamp,
                 HeldTurns* held) {
  if (held)
    summary.push_held(std::move(role), text, stamp, *held);
  else
    summary.push(std::move(role), text, stamp);
}

void fold_line(TailSummary& summary, std::string_view line, bool claude, HeldTurns* held) {
  // Most lines are plain and read as views of their text, which costs less
  // than looking for the words that matter; the others are parsed whole,
  // unless they cannot matter.
  thread_local PlainDoc doc;
  thread_local PlainLine::Room room;
  if (doc.read(line)) {
    const PlainLine plain(doc);
    if (!plain.typed()) return;  // no rule reads a line without a textual type
    if (auto model = plain.model(claude)) summary.observe_model(std::move(*model));
    if (claude)
      if (auto title = plain.title()) summary.title = std::move(*title);
    auto record = claude ? plain.claude_record(room) : plain.codex_record(room);
    if (record) push_record(summary, std::string(record->role), record->text, record->stamp, held);
    return;
  }
  if (!may_matter(line, claude)) return;
  auto value = json_text::parse(line);
  if (!value) return;
  if (auto model = model_of(claude ? "claude" : "codex", *value)) summary.observe_model(std::move(*model));
  if (claude)
    if (auto title = title_of(*value)) summary.title = std::move(*title);
  auto record = claude ? parse_claude_record(*value) : parse_codex_record(*value);
  if (record) push_record(summary, std::move(record->role), record->text, record->timestamp, held);
}

// Mail framed as such is a peer's turn, whatever role its line gives.
void mark_peer(std::string& role, std::string_view text) {
  if (role == "user" && mail_header::classify(text) != mail_header::MailFraming::Bare) role = "peer";
}

// What one turn leaves besides its count: its facts, and its collapsed text
// written into `shown`.
TurnFacts turn_facts(std::string role, std::string_view text, std::string& shown) {
  TurnFacts facts;
  facts.signal = Signal::of(text);
  // The signal's rules asked already for every signal weaker than an API error.
  facts.api_error = facts.signal == Signal::ApiError ||
                    ((facts.signal == Signal::Watching || facts.signal == Signal::Promise) && api_error_at_start(text));
  // Both heads are prefixes of the one collapsed text.
  collapse_head_into(shown, text, kLastTextChars);
  if (names_a_limit(head_chars(shown, kFailureHeadChars))) facts.failure = "provider_4xx_quota";
  facts.role = std::move(role);
  return facts;
}

void count_turn(TailSummary& s, bool own, std::optional<std::string_view> stamp) {
  bump(s.records);
  bump(s.records_since_non_peer);
  bump(s.records_since_stamp);
  if (own) s.records_since_non_peer = 0;
  if (stamp)
    if (auto at = parse_stamp(*stamp)) {
      s.last_at = *at;
      s.records_since_stamp = 0;
    }
}

// The last turn's facts and collapsed text, the room of the text before it reused.
void set_last_turn(TailSummary& s, std::string role, std::string_view text) {
  std::string shown = s.last_text ? std::move(*s.last_text) : std::string();
  s.last_turn = turn_facts(std::move(role), text, shown);
  if (shown.empty())
    s.last_text.reset();
  else
    s.last_text = std::move(shown);
}

}  // namespace

Signal::Value Signal::of(std::string_view text) {
  // Each pattern opens with a literal; a text without it cannot match, so the
  // engine runs only where the literal is (every record of a tail comes here).
  // One pass over the text's '<' finds which of the tags' openings it holds.
  bool watching = false, promise = false, help = false;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view rest = text.substr(at + 1);
    watching = watching || rest.starts_with("watching");
    promise = promise || rest.starts_with("promise");
    help = help || rest.starts_with("help");
  }
  if (watching && searches(watching_re(), text)) return Watching;
  if (promise && searches(promise_re(), text)) return Promise;
  if (api_error_at_start(text)) return ApiError;
  const std::string_view trimmed_end = trim_end(text);
  if (!trimmed_end.empty() && trimmed_end.back() == '?') return YourMove;
  if (help && searches(help_re(), text)) return YourMove;
  // The option prompt ends in a closing bracket or parenthesis, then blanks.
  if (!trimmed_end.empty() && (trimmed_end.back() == ')' || trimmed_end.back() == ']') &&
      searches(option_prompt_re(), trimmed_end))
    return YourMove;
  return Plain;
}

void TailSummary::push(std::string role, std::string_view text, std::optional<std::string_view> stamp) {
  mark_peer(role, text);
  const bool own = role != "peer";
  count_turn(*this, own, stamp);
  set_last_turn(*this, std::move(role), text);
  if (own) last_non_peer_turn = last_turn;
}

void TailSummary::push_held(std::string role, std::string_view text, std::optional<std::string_view> stamp,
                            HeldTurns& held) {
  mark_peer(role, text);
  const bool own = role != "peer";
  count_turn(*this, own, stamp);
  if (own) {
    held.own_role = role;
    held.own_text.assign(text);
    held.has_own = true;
  }
  held.last_role = std::move(role);
  held.last_text.assign(text);
  held.has_last = true;
}

void TailSummary::settle(HeldTurns& held) {
  if (held.has_last) set_last_turn(*this, std::move(held.last_role), held.last_text);
  if (held.has_own) {
    std::string shown;
    last_non_peer_turn = turn_facts(std::move(held.own_role), held.own_text, shown);
  }
  held.has_last = held.has_own = false;
}

void TailSummary::join_run(TailSummary&& run, HeldTurns&& run_held, HeldTurns& held) {
  // Every count of the run starts at zero there, so each adds up, saturating as
  // one bump at a time would; a count since a kind of record restarts only
  // when the run holds one.
  const auto add = [](uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
  };
  if (run.last_at) {
    last_at = run.last_at;
    records_since_stamp = run.records_since_stamp;
  } else {
    records_since_stamp = add(records_since_stamp, run.records);
  }
  records_since_non_peer =
      run_held.has_own ? run.records_since_non_peer : add(records_since_non_peer, run.records);
  records = add(records, run.records);
  if (run.model_hits > 0) {
    model = std::move(run.model);
    model_scan_cut = false;
  }
  model_hits = add(model_hits, run.model_hits);
  if (run.title) title = std::move(run.title);
  if (run_held.has_last) {
    held.last_role = std::move(run_held.last_role);
    held.last_text = std::move(run_held.last_text);
    held.has_last = true;
  }
  if (run_held.has_own) {
    held.own_role = std::move(run_held.own_role);
    held.own_text = std::move(run_held.own_text);
    held.has_own = true;
  }
}

void TailSummary::observe_model(std::string name) {
  model = std::move(name);
  bump(model_hits);
  model_scan_cut = false;
}

TailSummary TailSummary::after_boundary(const TailSummary& summary, std::string_view line) {
  TailSummary fresh;
  fresh.model = summary.model;
  fresh.title = summary.title;
  fresh.model_hits = summary.model_hits;
  fresh.model_scan_cut = summary.model_scan_cut;

  std::size_t cut = std::min(line.size(), kBoundaryStampHead);
  // Back off to a character boundary: never past the start of a sequence.
  while (cut < line.size() && cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  const std::string_view head = line.substr(0, cut);
  auto found = boundary_stamp_re().find(head);
  if (found.has_value() && found->has_value()) {
    if (auto group = (*found)->group(1)) fresh.boundary_at = parse_stamp(*group);
  } else if (line.size() <= kBoundaryParseCap) {
    if (auto value = json_text::parse(line))
      if (auto stamp = string_member(*value, "timestamp")) fresh.boundary_at = parse_stamp(*stamp);
  }
  return fresh;
}

std::string extract_text(const Json* content) {
  if (!content) return {};
  if (content->is_string())
    return std::string(text::trim(content->get_ref<const std::string&>(), text::Blanks::Unicode));
  if (!content->is_array()) return {};
  std::vector<std::string> pieces;
  for (const Json& block : *content) {
    if (const Json* t = member(block, "text"); t && t->is_string()) {
      pieces.push_back(t->get<std::string>());
    } else if (member_is(block, "type", "tool_use")) {
      auto name = string_member(block, "name");
      pieces.push_back("[tool_use: " + name.value_or("?") + "]");
    }
  }
  return join_opencode_parts(pieces);
}

std::optional<TruthRecord> parse_claude_record(const Json& line) {
  auto type = string_member(line, "type");
  if (!type || (*type != "assistant" && *type != "user")) return std::nullopt;
  const Json* message = member(line, "message");
  if (!message || !message->is_object()) return std::nullopt;
  std::string body = extract_text(member(*message, "content"));
  if (body.empty()) return std::nullopt;
  return TruthRecord{string_member(*message, "role").value_or(*type), std::move(body),
                     string_member(line, "timestamp")};
}

std::optional<TruthRecord> parse_codex_record(const Json& line) {
  if (!member_is(line, "type", "response_item")) return std::nullopt;
  const Json* payload = member(line, "payload");
  if (!payload || !member_is(*payload, "type", "message")) return std::nullopt;
  std::string body = extract_text(member(*payload, "content"));
  if (body.empty()) return std::nullopt;
  return TruthRecord{string_member(*payload, "role").value_or("?"), std::move(body), string_member(line, "timestamp")};
}

std::optional<double> parse_stamp(std::string_view stamp) {
  // Each Z stands for +00:00; the reader takes a Z as that offset already, and a
  // Z anywhere else spoils the stamp spelled either way, so it reads the text as is.
  auto at = time_text::parse_rfc3339(stamp);
  if (!at) return std::nullopt;
  auto secs = std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
  return static_cast<double>(secs);
}

std::optional<std::string> model_of(std::string_view harness, const Json& line) {
  if (harness == "claude") {
    if (!member_is(line, "type", "assistant")) return std::nullopt;
    const Json* message = member(line, "message");
    if (!message) return std::nullopt;
    auto model = string_member(*message, "model");
    if (!model || *model == "<synthetic>") return std::nullopt;
    return model;
  }
  if (!member_is(line, "type", "turn_context")) return std::nullopt;
  const Json* payload = member(line, "payload");
  if (!payload) return std::nullopt;
  return string_member(*payload, "model");
}

std::optional<std::string> title_of(const Json& line) {
  if (!member_is(line, "type", "agent-name")) return std::nullopt;
  auto name = string_member(line, "agentName");
  if (!name || text::trim(*name, text::Blanks::Unicode).empty()) return std::nullopt;
  return name;
}

bool claude_boundary(std::string_view line) {
  if (line.find(kClaudeBoundaryNeedle) == std::string_view::npos) return false;
  auto value = json_text::parse(line);
  return value && member_is(*value, "type", "system") && member_is(*value, "subtype", "compact_boundary");
}

bool codex_boundary(std::string_view line) {
  return line.substr(0, kCodexBoundaryHead).find(kCodexBoundaryNeedle) != std::string_view::npos;
}

void fold_claude(TailSummary& summary, std::string_view line) { fold_line(summary, line, true, nullptr); }
void fold_codex(TailSummary& summary, std::string_view line) { fold_line(summary, line, false, nullptr); }
void fold_claude_held(TailSummary& summary, std::string_view line, HeldTurns& held) {
  fold_line(summary, line, true, &held);
}
void fold_codex_held(TailSummary& summary, std::string_view line, HeldTurns& held) {
  fold_line(summary, line, false, &held);
}

std::vector<std::string> tail_records(std::string_view piece, std::size_t skip, RecordParser parser) {
  std::vector<std::string> out;
  std::size_t index = 0;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    std::size_t nl = piece.find('\n', pos);
    std::string_view line = piece.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? piece.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (index++ < skip) continue;
    auto value = json_text::parse(line);
    if (!value) continue;
    if (auto record = parser(*value)) out.push_back(std::move(record->text));
  }
  return out;
}

std::string join_opencode_parts(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    std::string_view t = text::trim(piece, text::Blanks::Unicode);
    if (t.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  }
  return out;
}

}  // namespace jiv::session_truth
