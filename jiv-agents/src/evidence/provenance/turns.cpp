/*
 * Picks the user-side rows out of a JSON-lines transcript and tells from each row's fields and
 * text where it came from. Facts are read in two ways, from a parsed Row or from the views of a
 * PlainDoc, and both feed classify_parts, which leans on the ordered tests of text_marker. The two
 * sets of readers have to agree on every row, so a change to turn_text, truthy or turn_ts_epoch
 * needs the same change in its plain counterpart. The marker words are plain strings shared
 * between the table, text_marker and classify_parts.
 */
#include "evidence/provenance/turns.h"

#include <cmath>
#include <cstdlib>

#include "base/json_text/shared_line.h"
#include "base/json_text/top_fields.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "harness/provider/provider.h"
#include "mail/header/mail_header.h"

namespace jiv::provenance {

namespace {

// ASCII blanks only, compared by value: bytes of a multi-byte UTF-8 character never count as
// blank, and a negative char is no problem as it would be for isspace.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// The views point into `s` and are good only as long as its bytes are. Runs of blanks give no
// empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Null stands both for a missing key and for a value that is no object, so lookups can be chained
// without a type check at each step. The pointer is into `v`.
const Row* member(const Row& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

bool is_string(const Row* v, std::string_view want) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == want;
}

bool codex_user_message(const Row& row) {
  const Row* payload = member(row, "payload");
  return payload != nullptr && payload->is_object() && is_string(member(*payload, "type"), "message") &&
         is_string(member(*payload, "role"), "user");
}

// The text itself when it holds no reminder, else `out` made of what is left.
std::string_view without_reminders(std::string_view text, std::string& out) {
  // The result views either `text` or `out`, so a caller has to keep both alive while using it.
  if (text.find("<system-reminder>") == std::string_view::npos) return text;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = system_reminder_re().find(text, at);
    // A failed search and one without a match both end the loop; what has not been consumed is
    // then appended unchanged, an unclosed reminder included.
    if (!m || !*m) break;
    out.append(text.substr(at, (*m)->start() - at));
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

struct Marker {
  std::string_view prefix, word;
};

// The first matching prefix wins. Prefixes without a closing bracket also take tags that go on, as
// `<local-command-stdout>` or `<cross-session-message from="x">` do. A word added here that
// classify_parts does not name comes out as harness Synthetic.
constexpr Marker kMarkers[] = {
    {"<command-name>", "command_invocation"},
    {"<command-message>", "command_invocation"},
    {"<local-command", "command_invocation"},
    {"<user_instructions>", "synthetic"},
    {"<environment_context>", "synthetic"},
    {"<task-notification>", "task_notification"},
    {"<bash-input>", "bash_echo"},
    {"<bash-stdout>", "bash_echo"},
    {"[Request interrupted by user", "interrupt_marker"},
    {"This session is being continued from a previous conversation", "compaction_preamble"},
    {"Another Claude session sent a message:", "teammate_message"},
    {"<cross-session-message", "cross_session"},
    {"[cache-keepalive]", "keepalive"},
};

// Tells arguments from prose: `src/a.cpp` and `--level=2` pass, while `please.` fails on its final
// dot and `what?` on a character outside the set. Non-ASCII bytes fail too.
bool plain_argument(std::string_view word) {
  if (word.empty() || word.back() == '.') return false;
  for (char c : word) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("%+-./:=@_~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// True for a single line whose first word parse_verb_token accepts and whose other words are all
// plain arguments; the verb alone is enough. One word of prose after it makes the whole text
// typed.
bool bare_command(std::string_view cleaned) {
  if (cleaned.find('\n') != std::string_view::npos) return false;
  // The first word decides most texts: it is read before the rest is split.
  std::string_view rest = trim_start(cleaned);
  std::size_t end = 0;
  while (end < rest.size() && !blank(rest[end])) ++end;
  if (end == 0 || !provider::parse_verb_token(rest.substr(0, end))) return false;
  const auto parts = words(rest.substr(end));
  for (const auto& part : parts)
    if (!plain_argument(part)) return false;
  return true;
}

// The first bus message addressed to `session` whose trimmed body is `cleaned`.
bool bus_match(const BusIndex& bus, std::string_view session, std::string_view cleaned) {
  // A row without a recipient never matches, and the body must equal the whole cleaned text, not
  // just part of it. This is a linear scan for each text that reaches it.
  for (const auto& row : bus.rows)
    if (row.to_session && *row.to_session == session && text::trim(row.body, text::Blanks::Unicode) == cleaned)
      return true;
  return false;
}

constexpr std::string_view kBusRow = "bus_row";

// The marker word of a user turn's text ("bus_row" for a bus match), or empty
// for typed text; `typed` then receives the cleaned text when asked for.
std::string_view text_marker(std::string_view text, const TextContext& context, std::string* typed = nullptr) {
  // Only the first line after leading blanks is tested as a header. Its carriage return is dropped
  // so that a CRLF text compares like an LF one.
  std::string_view first = trim_start(text);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  // The legacy mail tag opens with '<': a text without one cannot hold it.
  const bool may_hold_tag = text.find('<') != std::string_view::npos;
  // Mail is looked for in the raw text, before reminders are cut; every later test works on the
  // cleaned text.
  if ((may_hold_tag && mail_header::text_holds_legacy_tag(text)) || mail_header::is_header_line(first) ||
      mail_header::held_release_count(first))
    return "jiv_mail";
  std::string kept;
  const std::string_view cut = without_reminders(text::trim(text), kept);
  const std::string_view cleaned = text::trim(cut);
  if (cleaned.empty()) return "no_user_text";
  for (const auto& m : kMarkers)
    if (cleaned.starts_with(m.prefix)) return m.word;
  // Mail delivered into a live session reads as typed text: only the bus knows it.
  if (context.bus != nullptr && bus_match(*context.bus, context.session, cleaned)) return kBusRow;
  // This comes after the bus step, so a relayed body that looks like a command is reported as a
  // bus row and not as a command.
  if (bare_command(cleaned)) return "bare_command";
  // `cleaned` may point into the local `kept`, so the text is copied out. The returned words are
  // literals and outlive the call.
  if (typed != nullptr) typed->assign(cleaned);
  return {};
}

// The field that does not apply keeps the struct's default, because the defaulted operator==
// compares all three; another filler would make equal provenances differ.
Provenance relay(RelayKind k) { return {Origin::Relay, k, HarnessKind::Synthetic}; }
Provenance harness(HarnessKind k) { return {Origin::Harness, RelayKind::JivMail, k}; }

}  // namespace

// A string counts by length alone, so "false" and "0" are true. Empty arrays and objects are
// false, like null and a missing member.
bool truthy(const Row* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0.0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return !v->empty();
}

std::string cleaned_text(std::string_view text) {
  std::string kept;
  return std::string(text::trim(without_reminders(text::trim(text), kept)));
}

// `(?s)` lets a block span lines, and the lazy `.*?` ends it at the nearest close tag, so text
// between two blocks survives.
const regex::Regex& system_reminder_re() {
  // A local static: compiled on first use, once, however many threads ask.
  static const regex::Regex re = *regex::Regex::compile("(?s)<system-reminder>.*?</system-reminder>");
  return re;
}

TextVerdict classify_text(std::string_view text, const TextContext& context) {
  TextVerdict v;
  std::string typed;
  const std::string_view word = text_marker(text, context, &typed);
  if (word.empty()) {
    v.text = std::move(typed);
  } else if (word == kBusRow) {
    // `marker` stays empty for a bus match; word() supplies "bus_row" from the kind instead.
    v.kind = TextVerdict::Kind::BusMatch;
  } else {
    v.kind = TextVerdict::Kind::Marker;
    v.marker = word;
  }
  return v;
}

std::optional<std::string_view> TextVerdict::word() const {
  switch (kind) {
    case Kind::Typed:
      return std::nullopt;
    case Kind::Marker:
      return marker;
    case Kind::BusMatch:
      return kBusRow;
  }
  return std::nullopt;
}

namespace {

// Indexed by the value of RelayKind, so the order must follow the enum: TaskNotification is 3 and
// picks "relay_task_notification". A new enumerator needs its label at the same place.
constexpr std::string_view kRelayLabels[] = {"relay_jiv_mail",          "relay_teammate_message", "relay_cross_session",
                                             "relay_task_notification", "relay_bus_row",          "relay_native_peer"};
// The same rule holds for HarnessKind: StopHook is 5 and picks "harness_stop_hook".
constexpr std::string_view kHarnessLabels[] = {
    "harness_command_invocation", "harness_synthetic",        "harness_compaction_preamble", "harness_bash_echo",
    "harness_interrupt_marker",   "harness_stop_hook",        "harness_loop_wakeup",         "harness_skill_body"};

}  // namespace

std::string_view Provenance::label() const {
  switch (origin) {
    case Origin::Operator:
      return "operator";
    case Origin::Relay:
      return kRelayLabels[static_cast<std::size_t>(relay)];
    case Origin::Harness:
      return kHarnessLabels[static_cast<std::size_t>(harness)];
    case Origin::Keepalive:
      return "keepalive";
    case Origin::Unknown:
      return "unknown";
  }
  return "unknown";
}

const std::vector<std::string_view>& Provenance::all_labels() {
  static const std::vector<std::string_view> labels = [] {
    std::vector<std::string_view> out = {"operator", "keepalive", "unknown"};
    out.insert(out.end(), std::begin(kRelayLabels), std::end(kRelayLabels));
    out.insert(out.end(), std::begin(kHarnessLabels), std::end(kHarnessLabels));
    return out;
  }();
  return labels;
}

bool is_meta_row(const Row& row) { return is_string(member(row, "type"), "user") && truthy(member(row, "isMeta")); }

bool is_user_turn(const Row& row) {
  // For a row of type "user" `isMeta` alone decides; a meta row is not given a second chance as a
  // Codex message.
  if (is_string(member(row, "type"), "user")) return !truthy(member(row, "isMeta"));
  return codex_user_message(row);
}

std::string turn_text(const Row& row) {
  const Row* message = member(row, "message");
  // Content is taken from the `message` object, or from the row itself when there is none. An
  // object `payload` overrides both, even if it has no content, and the text is then empty.
  const Row& base = message != nullptr && message->is_object() ? *message : row;
  const Row* content = member(base, "content");
  if (const Row* payload = member(row, "payload"); payload != nullptr && payload->is_object())
    content = member(*payload, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : *content) {
    const Row* t = member(part, "text");
    if (t == nullptr || !t->is_string()) continue;
    // The space goes only between parts that have text: "a", an image part and "b" give "a b".
    if (!first) out += ' ';
    out += t->get_ref<const std::string&>();
    first = false;
  }
  return out;
}

namespace {

// A trimmed, non-blank time text in epoch seconds, to the microsecond.
std::optional<double> epoch_of(std::string_view raw) {
  // A time without a zone is read as UTC by adding "Z", and a bare ten-byte date as midnight UTC.
  // A text none of the three forms fits has no time.
  auto t = time_text::parse_rfc3339(raw);
  if (!t) t = time_text::parse_rfc3339(std::string(raw) + "Z");
  if (!t && raw.size() == 10) t = time_text::parse_rfc3339(std::string(raw) + "T00:00:00Z");
  if (!t) return std::nullopt;
  auto us = std::chrono::floor<std::chrono::microseconds>(t->time_since_epoch()).count();
  // Whole seconds and the remainder are converted apart: 1,500,000 microseconds give 1 + 0.5.
  // Digits below a microsecond are already floored away.
  return static_cast<double>(us / 1'000'000) + static_cast<double>(us % 1'000'000) / 1'000'000.0;
}

}  // namespace

std::optional<double> turn_ts_epoch(const Row& row) {
  // The first key with a non-blank string settles it: if `timestamp` is there but does not parse,
  // the result is none and `ts` is not tried.
  for (const char* key : {"timestamp", "ts"}) {
    const Row* v = member(row, key);
    if (v != nullptr && v->is_string() && !text::trim(v->get_ref<const std::string&>()).empty())
      return epoch_of(text::trim(v->get_ref<const std::string&>()));
  }
  return std::nullopt;
}

namespace {

// Every user-side row carries the word "user" as a JSON string (its type or its
// role); a line without it is passed over unparsed.
template <class Keep>
std::vector<Turn> turns_of(std::string_view transcript, Keep keep) {
  std::vector<Turn> out;
  std::string_view rest = transcript;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a line feed substr takes the rest, so an unfinished last line is read as well.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!text::contains(line, "\"user\"")) continue;
    Row row = Row::parse(line, nullptr, false);
    if (row.is_discarded() || !keep(row)) continue;
    Turn t;
    t.ts = turn_ts_epoch(row);
    t.text = turn_text(row);
    // The row is moved last, since the time and the text are read from it first.
    t.row = std::move(row);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Meta rows are kept in the Claude shape, as `isMeta` is not looked at here; classify_parts later
// sorts them by their opening words.
bool keeps_turn(const Row& row, bool codex) {
  return codex ? codex_user_message(row) : is_string(member(row, "type"), "user");
}

std::vector<Turn> claude_shaped_turns(std::string_view transcript) {
  return turns_of(transcript, [](const Row& r) { return keeps_turn(r, false); });
}

std::vector<Turn> codex_shaped_turns(std::string_view transcript) {
  return turns_of(transcript, [](const Row& r) { return keeps_turn(r, true); });
}

namespace {

// The provenance of a row told from what the row readers give of it.
Provenance classify_parts(bool user_turn, bool peer_origin, std::string_view text, const TextContext& context) {
  if (user_turn) {
    // A declared peer origin outranks whatever the text looks like, so no marker is searched for.
    if (peer_origin) return relay(RelayKind::NativePeer);
    const std::string_view word = text_marker(text, context);
    if (word.empty()) return {};
    if (word == kBusRow) return relay(RelayKind::BusRow);
    if (word == "jiv_mail") return relay(RelayKind::JivMail);
    if (word == "teammate_message") return relay(RelayKind::TeammateMessage);
    if (word == "cross_session") return relay(RelayKind::CrossSession);
    if (word == "task_notification") return relay(RelayKind::TaskNotification);
    if (word == "keepalive") return {Origin::Keepalive, RelayKind::JivMail, HarnessKind::Synthetic};
    if (word == "command_invocation" || word == "bare_command") return harness(HarnessKind::CommandInvocation);
    if (word == "compaction_preamble") return harness(HarnessKind::CompactionPreamble);
    if (word == "bash_echo") return harness(HarnessKind::BashEcho);
    if (word == "interrupt_marker") return harness(HarnessKind::InterruptMarker);
    // Reached by "synthetic" and by "no_user_text", a turn that held nothing but reminders.
    return harness(HarnessKind::Synthetic);
  }
  // From here the row is no user turn, which for a kept Claude row means a meta row. Only its
  // opening words are compared, and neither the bus nor the marker table is asked.
  std::string_view t = trim_start(text);
  if (t.starts_with("Stop hook feedback:")) return harness(HarnessKind::StopHook);
  if (t.starts_with("lead check-in") || t.starts_with("Check in on your territory"))
    return harness(HarnessKind::LoopWakeup);
  if (t.starts_with("Base directory for this skill")) return harness(HarnessKind::SkillBody);
  return harness(HarnessKind::Synthetic);
}

bool peer_origin_of(const Row& row) {
  const Row* origin = member(row, "origin");
  return origin != nullptr && is_string(member(*origin, "kind"), "peer");
}

// ---- the same facts read from a plain document's views ----

using json_text::PlainDoc;
using Node = PlainDoc::Node;

bool plain_is(const PlainDoc& d, std::size_t obj, std::string_view key, std::string_view want) {
  const Node* n = d.string_member(obj, key);
  return n != nullptr && PlainDoc::text_is(*n, want);
}

bool plain_truthy(const PlainDoc& d, std::optional<std::size_t> i) {
  if (!i) return false;
  const Node& n = d.node(*i);
  switch (n.kind) {
    case Node::String:
      // The undecoded text is enough here, since an escape always stands for at least one
      // character.
      return !n.raw.empty();
    case Node::Object:
    case Node::Array:
      // `end` is the index just past a node's last descendant, so an empty container at index 4
      // ends at 5 and anything larger has children.
      return n.end > *i + 1;
    case Node::Other:
      if (n.raw == "null" || n.raw == "false") return false;
      if (n.raw == "true") return true;
      // The copy gives strtod the terminating zero a view lacks. `0`, `0.0` and `-0` all compare
      // equal to zero and are false.
      return std::strtod(std::string(n.raw).c_str(), nullptr) != 0.0;
  }
  return false;
}

// Follows turn_text step by step, including the payload that overrides the message.
std::string plain_text(const PlainDoc& d, std::size_t root) {
  std::size_t base = root;
  if (auto m = d.member(root, "message"); m && d.node(*m).kind == Node::Object) base = *m;
  std::optional<std::size_t> content = d.member(base, "content");
  if (auto p = d.member(root, "payload"); p && d.node(*p).kind == Node::Object) content = d.member(*p, "content");
  if (!content) return {};
  const Node& c = d.node(*content);
  if (c.kind == Node::String) return PlainDoc::text_of(c);
  if (c.kind != Node::Array) return {};
  std::string out;
  bool first = true;
  // Stepping to `end` jumps over everything nested in a part and lands on its next sibling.
  for (std::size_t j = d.first_child(*content); j < c.end; j = d.node(j).end) {
    const Node* t = d.string_member(j, "text");
    if (t == nullptr) continue;
    if (!first) out += ' ';
    out += PlainDoc::text_of(*t);
    first = false;
  }
  return out;
}

std::optional<double> plain_ts(const PlainDoc& d, std::size_t root) {
  for (std::string_view key : {"timestamp", "ts"}) {
    const Node* n = d.string_member(root, key);
    if (n == nullptr) continue;
    const std::string raw = PlainDoc::text_of(*n);
    std::string_view t = text::trim(raw);
    // As in turn_ts_epoch, a non-blank text that does not parse ends the search.
    if (!t.empty()) return epoch_of(t);
  }
  return std::nullopt;
}

}  // namespace

Provenance classify_turn(const Row& row, const BusIndex* index, std::string_view session) {
  return classify_parts(is_user_turn(row), peer_origin_of(row), turn_text(row), TextContext{index, session});
}

std::optional<ClassifiedTurn> classified_turn_of(json_text::SharedLine& shared, bool codex, const BusIndex* index,
                                                std::string_view session) {
  std::string_view line = shared.line();
  // The same cheap test as in turns_of: it spares most other lines any JSON work and keeps both
  // readers to the same rows.
  if (!shared.contains("\"user\"")) return std::nullopt;
  std::string_view body = text::trim(line);
  // Null means the line has to be parsed in full, which the code after this block does with the
  // Row readers.
  if (const PlainDoc* plain = shared.plain(body)) {
    const PlainDoc& doc = *plain;
    constexpr std::size_t root = PlainDoc::kRoot;
    const bool claude_user = plain_is(doc, root, "type", "user");
    std::optional<std::size_t> payload = doc.member(root, "payload");
    const bool codex_user = payload && plain_is(doc, *payload, "type", "message") && plain_is(doc, *payload, "role", "user");
    if (codex ? !codex_user : !claude_user) return std::nullopt;
    // Mirrors is_user_turn: with type "user" the meta flag decides, even when the row was kept for
    // its Codex payload.
    const bool user_turn = claude_user ? !plain_truthy(doc, doc.member(root, "isMeta")) : codex_user;
    bool peer = false;
    if (auto origin = doc.member(root, "origin")) peer = plain_is(doc, *origin, "kind", "peer");
    ClassifiedTurn t;
    t.ts = plain_ts(doc, root);
    t.text = plain_text(doc, root);
    t.provenance = classify_parts(user_turn, peer, t.text, TextContext{index, session});
    return t;
  }
  Row row = Row::parse(line, nullptr, false);
  if (row.is_discarded() || !(codex ? codex_user_message(row) : is_string(member(row, "type"), "user")))
    return std::nullopt;
  ClassifiedTurn t;
  t.ts = turn_ts_epoch(row);
  t.text = turn_text(row);
  t.provenance = classify_turn(row, index, session);
  return t;
}

std::vector<ClassifiedTurn> classified_turns(std::string_view transcript, bool codex, const BusIndex* index,
                                             std::string_view session) {
  std::vector<ClassifiedTurn> out;
  PlainDoc doc;
  json_text::SharedLine shared(doc);
  json_text::each_line(transcript, [&](std::string_view line) {
    // One document serves all lines, so the reset must come before each read. The turns own their
    // text and do not depend on the line's views afterwards.
    shared.reset(line);
    if (auto turn = classified_turn_of(shared, codex, index, session)) out.push_back(std::move(*turn));
  });
  return out;
}

}  // namespace jiv::provenance
