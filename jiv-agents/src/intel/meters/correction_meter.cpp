/*
 * Scans a transcript line by line and sorts the mistakes the lead admits by who brought them up. A
 * line is first read in place by quiet_row, which either hands Count::quiet the little that
 * matters or declines; a declined line is parsed into a document for Count::row. Both paths feed
 * one Count, whose last window is the open one and whose pending turn decides how the lead's next
 * retractions are judged, so rows have to arrive in transcript order. Count::reading turns the
 * tallies into JSON, which add_data copies from and render_line prints.
 */
#include "intel/meters/correction_meter.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "base/json_text/shared_line.h"
#include "base/json_text/top_fields.h"
#include "base/regex/regex_engine.h"
#include "checkin/records/own_transcript.h"
#include "checkin/records/records.h"
#include "evidence/provenance/turns.h"
#include "intel/meters/refusal_rate.h"

namespace jiv::correction_meter {

namespace {

using json_text::Json;

struct Patterns {
  regex::Regex retraction, op_correction, ack, wrong;
};

// Each compile result is dereferenced as the static is built, so a pattern edited here has to
// compile.
const Patterns& patterns() {
  // Compiled once, on first use, and shared by every reading of the process.
  static const Patterns p{
      *regex::Regex::compile(
          R"((?i)(\bI was (wrong|mistaken|incorrect)\b|\bI (got|had) (it|that|this) wrong\b|\bI mis(read|stated|reported|counted|spoke|attributed|diagnosed)\b|\bmy (earlier|previous|last|prior) (claim|statement|reading|report|answer|diagnosis|conclusion)\b[^.]{0,80}\b(wrong|false|incorrect|mistaken|overstated)\b|\b(correction|retraction)\s*:|\bI (retract|withdraw)\b|\bretracting\b|\bwithdrawn\b|\bthat (claim|reading|conclusion|diagnosis) was (wrong|false|incorrect)\b|\bI stand corrected\b|\bmy (mistake|error)\b|\bscratch that\b))",
          regex::flag::jit),
      *regex::Regex::compile(
          R"((?i)(\bthat'?s (not (right|true|correct|what)|wrong|false|incorrect)\b|\b(you'?re|you are|it'?s|this is) (wrong|not right|incorrect|mistaken)\b|\bwhy (are|did|would) you\b|\bnot true\b|\bthat is false\b|\bincorrect\b|\byou (said|claimed|told me)\b|\bno,? (that|it|you|this)\b))",
          regex::flag::jit),
      *regex::Regex::compile(
          R"((?i)(\byou('re| are) right\b|\b(L\d|lead|peer|worker|reviewer|operator|user|[0-9a-f]{8}) (is|was) right\b|\bgood catch\b|\bfair (point|catch)\b|\bas you (said|pointed out)\b|\byour (catch|correction)\b))",
          regex::flag::jit),
      *regex::Regex::compile(R"((?i)\bwrong\b)", regex::flag::jit),
  };
  return p;
}

// A text the engine cannot decide (ill-formed, over the match limit) reads as no match.
bool found(const regex::Regex& re, std::string_view text) {
  auto hit = re.search(text);
  return hit && *hit;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // tolower is undefined for a negative char, so bytes above 127 go through unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "What's wrong", "something wrong", "wrong with": asking about a fault, not naming one.
bool wrong_qualifies(std::string_view text, std::size_t start, std::size_t end) {
  // The longest entry, "something ", has ten bytes, which sets the look-back on the next line; a
  // longer entry would need a longer look-back.
  static constexpr std::array<std::string_view, 8> kAsking = {"what's ",    "whats ", "went ", "something ",
                                                              "anything ", "go ",    "goes ", "gone "};
  // In "there is something wrong" the match starts at 19, so bytes 9 to 18 are taken, which read
  // "something ", and the word does not qualify. A match nearer to the start takes what there is,
  // since start - 10 would wrap around.
  const std::string before = lower_ascii(text.substr(start >= 10 ? start - 10 : 0, start >= 10 ? 10 : start));
  for (std::string_view a : kAsking)
    if (std::string_view(before).ends_with(a)) return false;
  // When the match closes the text, substr at its size gives an empty string and does not throw.
  // This test is what turns away "nothing wrong with it", as "nothing " is not in the list.
  return !lower_ascii(text.substr(end, 5)).starts_with(" with");
}

// The pointer refers into the given value and lasts no longer than it; null stands for both a
// missing key and a value that is no object.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// A member that is present but not a string also gives null, so a numeric message id is treated as
// no id.
const std::string* text_member(const Json& v, const char* key) {
  const Json* m = member(v, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

using json_text::PlainDoc;

// A value's truth in the row's own terms, read from its node.
bool plain_truthy(const PlainDoc& d, std::size_t i) {
  const PlainDoc::Node& n = d.node(i);
  switch (n.kind) {
    case PlainDoc::Node::String:
      return !n.raw.empty();
    case PlainDoc::Node::Object:
    case PlainDoc::Node::Array:
      // A node's end is the index just past its whole subtree, so an empty container ends at i +
      // 1, while [0] ends at i + 2 and is true.
      return n.end > i + 1;
    case PlainDoc::Node::Other:
      if (n.raw == "true") return true;
      if (n.raw == "false" || n.raw == "null") return false;
      // strtod needs a terminated string, hence the copy. Both 0.0 and -0 compare equal to zero
      // and read as false.
      return std::strtod(std::string(n.raw).c_str(), nullptr) != 0.0;
  }
  return true;
}

// Whether a content value can give the row a turn text or a rejected call.
bool content_speaks(const PlainDoc& d, std::optional<std::size_t> content) {
  if (!content) return false;
  const PlainDoc::Node& c = d.node(*content);
  // Even an empty string counts as speaking here; the whole reading then decides what the text
  // means.
  if (c.kind == PlainDoc::Node::String) return true;
  if (c.kind != PlainDoc::Node::Array) return false;
  for (std::size_t i = d.first_child(*content); i < c.end; i = d.node(i).end) {
    // A text member is enough whatever the block's type, because a user row may carry its words in
    // a block that has no type.
    if (d.string_member(i, "text") != nullptr) return true;
    const PlainDoc::Node* type = d.string_member(i, "type");
    if (type == nullptr || !PlainDoc::text_is(*type, "tool_result")) continue;
    // Whether the error is a user rejection is left to count_rejects, so other failed calls are
    // built whole too.
    if (auto e = d.member(i, "is_error"); e && plain_truthy(d, *e)) return true;
  }
  return false;
}

// A row read without building its document whose only effect on the count is
// its place: a compaction boundary, or a row with nothing the meter counts (a
// lead's message that retracts nothing, a tool result that is no error) but its id.
struct Quiet {
  bool boundary = false;
  std::optional<std::string> uuid;
};

// An empty result means the row has to be built whole. A Quiet may be returned only where
// Count::row would have had the same effect, so a new thing counted there needs a matching test
// here.
std::optional<Quiet> quiet_row(const PlainDoc& d) {
  constexpr std::size_t root = PlainDoc::kRoot;
  Quiet q;
  // Tested before the id is read, in the same order as Count::row, so a boundary's id is not
  // recorded on either path.
  if (const PlainDoc::Node* sub = d.string_member(root, "subtype"); sub && PlainDoc::text_is(*sub, "compact_boundary")) {
    q.boundary = true;
    return q;
  }
  if (const PlainDoc::Node* uuid = d.string_member(root, "uuid")) q.uuid = PlainDoc::text_of(*uuid);
  const auto message = d.member(root, "message");
  const bool message_object = message && d.node(*message).kind == PlainDoc::Node::Object;
  if (const PlainDoc::Node* type = d.string_member(root, "type"); type && PlainDoc::text_is(*type, "assistant")) {
    if (!message_object) return q;
    const auto content = d.member(*message, "content");
    // Count::assistant also ignores a message whose content is no array, so nothing is lost by
    // stopping here.
    if (!content || d.node(*content).kind != PlainDoc::Node::Array) return q;
    // Only a text that retracts can count.
    for (std::size_t i = d.first_child(*content); i < d.node(*content).end; i = d.node(i).end) {
      const PlainDoc::Node* t = d.string_member(i, "type");
      if (t == nullptr || !PlainDoc::text_is(*t, "text")) continue;
      const PlainDoc::Node* text = d.string_member(i, "text");
      // The raw bytes equal the text only where there is no escape; otherwise the text is decoded
      // first, so that an escaped apostrophe or letter cannot hide a retraction.
      if (text != nullptr && found(patterns().retraction, text->escaped ? PlainDoc::text_of(*text) : text->raw))
        return std::nullopt;
    }
    return q;
  }
  if (d.member(root, "payload")) return std::nullopt;
  // The message's content and the row's own are both looked at, because count_rejects falls back
  // from the first to the second.
  if (message_object && content_speaks(d, d.member(*message, "content"))) return std::nullopt;
  if (content_speaks(d, d.member(root, "content"))) return std::nullopt;
  return q;
}

// What the JSON grammar itself takes as blanks around a value.
std::string_view json_trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Whom the lead was last answering: nobody yet (or an agent, the harness), the
// operator's plain turn, or the operator's correction (already counted).
enum class Pending { None, Plain, Correction };

// One pass over a transcript's rows.
struct Count {
  // The last element is the open window. Both row and quiet create the first one before anything
  // calls back(), which is undefined on an empty vector.
  std::vector<Window> windows;
  std::set<std::string> seen_rows;
  // One message can be spread over several rows with the same id, and it may count once only.
  std::set<std::string> counted_ids;
  std::set<std::size_t> counted_lines;  // messages without an id, each its own line
  // A boundary does not touch this, so an operator's turn still governs retractions made in the
  // next window.
  Pending pending = Pending::None;

  // Counts at most one retraction per message. The pending turn is read but not changed, so a
  // series of messages is judged by the same turn.
  void assistant(const Json& row, std::size_t line_no) {
    const Json* message = member(row, "message");
    if (message == nullptr) return;
    const std::string* id = text_member(*message, "id");
    const Json* content = member(*message, "content");
    if (content == nullptr || !content->is_array()) return;
    const auto counted = [&] { return id ? counted_ids.count(*id) > 0 : counted_lines.count(line_no) > 0; };
    for (const Json& block : *content) {
      const std::string* type = text_member(block, "type");
      if (type == nullptr || *type != "text") continue;
      if (counted()) return;
      const std::string* t = text_member(block, "text");
      const std::string_view text = t ? std::string_view(*t) : std::string_view();
      if (!found(patterns().retraction, text)) continue;
      // Recorded even when the pending turn is a correction and no counter moves, so a later row
      // of the same message is not judged again under another turn.
      if (id)
        counted_ids.insert(*id);
      else
        counted_lines.insert(line_no);
      const bool acknowledged = found(patterns().ack, text);
      Window& w = windows.back();
      // An acknowledged retraction goes to a peer when nobody is pending and to the operator after
      // a plain turn; without an acknowledgement it is the lead's own. Under Correction neither
      // branch runs, as the operator's turn was counted when it was read.
      if (pending == Pending::None)
        ++(acknowledged ? w.peer_caught : w.self_caught);
      else if (pending == Pending::Plain)
        ++(acknowledged ? w.operator_caught : w.self_caught);
      return;
    }
  }

  void user_turn(const Json& row) {
    const std::string text = cleaned_text(row);
    Window& w = windows.back();
    // A row without text, such as a tool result, is no turn: it can add a rejection but leaves the
    // pending turn alone.
    if (text.empty()) {
      count_rejects(row, w);
      return;
    }
    const provenance::Provenance p = provenance::classify_turn(row, nullptr, {});
    // A turn of unknown origin is taken as the operator's.
    if (p.origin == provenance::Origin::Operator || p.origin == provenance::Origin::Unknown) {
      if (is_operator_correction(text)) {
        // Counted at once, without waiting for the lead to admit anything.
        ++w.operator_caught;
        pending = Pending::Correction;
      } else {
        pending = Pending::Plain;
      }
    } else if (p.origin == provenance::Origin::Harness && p.harness == provenance::HarnessKind::InterruptMarker) {
      ++w.interrupts;
      pending = Pending::None;
    } else {
      pending = Pending::None;
    }
  }

  void quiet(const Quiet& q) {
    // The first row opens a window even when it is itself a boundary, so a transcript that starts
    // with one has two windows.
    if (windows.empty()) windows.emplace_back();
    if (q.boundary)
      windows.emplace_back();
    else if (q.uuid)
      seen_rows.insert(*q.uuid);
  }

  // Order matters here: the boundary comes before the id check, so boundaries that share an id
  // still cut, and the id check comes before anything is counted, so a repeated row adds nothing.
  void row(const Json& row, std::size_t line_no) {
    if (windows.empty()) windows.emplace_back();
    if (const std::string* sub = text_member(row, "subtype"); sub && *sub == "compact_boundary") {
      windows.emplace_back();
      return;
    }
    if (const std::string* uuid = text_member(row, "uuid"); uuid && !seen_rows.insert(*uuid).second) return;
    if (const std::string* type = text_member(row, "type"); type && *type == "assistant") return assistant(row, line_no);
    if (provenance::is_user_turn(row)) return user_turn(row);
    count_rejects(row, windows.back());
    // Text from the harness means the lead is no longer answering the operator; a blank meta row
    // changes nothing.
    if (provenance::is_meta_row(row) && !cleaned_text(row).empty()) pending = Pending::None;
  }

  Json reading() const {
    Json recent = Json::array();
    // Takes the last two windows, numbered from 1: of four, indexes 2 and 3 become windows 3 and
    // 4. The size test keeps the unsigned subtraction from wrapping with fewer than two.
    for (std::size_t i = windows.size() > 2 ? windows.size() - 2 : 0; i < windows.size(); ++i)
      recent.push_back(windows[i].row(i + 1));
    Json out = Json::object();
    out["windows_total"] = static_cast<std::uint64_t>(windows.size());
    out["recent"] = recent;
    // Without any row there is no window, and the two members are left out instead of reading as
    // zero.
    if (!recent.empty()) {
      out["self_caught_window"] = recent.back()["self_caught"];
      out["operator_caught_window"] = recent.back()["operator_caught"];
    }
    out["correction_windows"] = recent;
    return out;
  }
};

// Falls back to "0" for a missing or non-integer member, so render_line can print a partial
// window.
std::string count_of(const Json& row, const char* key) {
  if (!row.is_object()) return "0";
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return "0";
  return it->dump();
}

}  // namespace

Json Window::row(std::uint64_t number) const {
  Json out = Json::object();
  out["window"] = number;
  out["self_caught"] = self_caught;
  out["operator_caught"] = operator_caught;
  out["peer_caught"] = peer_caught;
  out["interrupts"] = interrupts;
  out["rejects"] = rejects;
  return out;
}

std::string cleaned_text(const Json& row) { return provenance::cleaned_text(provenance::turn_text(row)); }

void count_rejects(const Json& row, Window& window) {
  const Json* message = member(row, "message");
  const Json* content = message != nullptr ? member(*message, "content") : nullptr;
  // The row's own content is used only when the message has no such member; a message content of
  // another kind ends the count at the next test.
  if (content == nullptr) content = member(row, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const Json& block : *content) {
    const std::string* type = text_member(block, "type");
    if (type == nullptr || *type != "tool_result" || !provenance::truthy(member(block, "is_error"))) continue;
    const Json* result = member(block, "content");
    // Structured content is searched as its JSON text, which lets a phrase inside nested text
    // blocks be found.
    const std::string text =
        result == nullptr ? std::string("null") : result->is_string() ? result->get<std::string>() : result->dump();
    for (std::string_view bucket : refusal_rate::buckets_of(text))
      if (bucket == "user_reject") {
        // Leaving the loop keeps one result from counting twice, however many buckets its text
        // falls into.
        ++window.rejects;
        break;
      }
  }
}

bool is_operator_correction(std::string_view text) {
  const Patterns& p = patterns();
  if (found(p.op_correction, text)) return true;
  // Goes through each "wrong" until one qualifies. In "whats wrong, and the total is wrong" the
  // first, at 6, only asks, so the search resumes at 11 and the second, at 30, makes it a
  // correction.
  for (std::size_t at = 0; at <= text.size();) {
    auto m = p.wrong.find(text, at);
    if (!m || !*m) return false;
    if (wrong_qualifies(text, (*m)->start(), (*m)->end())) return true;
    // An empty match moves on by one byte, so the loop ends whatever the pattern matches.
    at = (*m)->end() > (*m)->start() ? (*m)->end() : (*m)->end() + 1;
  }
  return false;
}

Json reading_of_claude(std::string_view transcript) {
  Count count;
  std::size_t line_no = 0;
  PlainDoc doc;
  json_text::SharedLine shared(doc);
  json_text::each_line(transcript, [&](std::string_view line) {
    // Raised before parsing, so a message without an id has a number no other line shares.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Most rows of a lead's transcript are tool calls and their results: they
    // are read in place, and only a row the meter may count is built whole.
    shared.reset(line);
    // When the line cannot be read in place, or quiet_row declines it, control falls through to
    // the full parse.
    if (const PlainDoc* plain = shared.plain(json_trimmed(line)))
      if (auto q = quiet_row(*plain)) return count.quiet(*q);
    std::optional<Json> row = json_text::parse_plain(line);
    if (!row) row = json_text::parse(line);
    // A line that is no JSON is skipped and does not open a window.
    if (row) count.row(*row, line_no);
  });
  return count.reading();
}

std::variant<Json, std::string> r_correction_meter() { return r_correction_meter_of(lead_checkin::own_transcript()); }

std::variant<Json, std::string> r_correction_meter_of(const lead_checkin::TranscriptOutcome& transcript) {
  // A failure stays the string alternative, while an unmeasured transcript becomes a Json value
  // that callers can still render.
  if (auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (auto* u = std::get_if<lead_checkin::TranscriptUnmeasured>(&transcript))
    return lead_checkin::unmeasured_value(u->reason);
  // This local hides the helper found() for the rest of the function.
  const auto& found = std::get<lead_checkin::OwnTranscript>(transcript);
  if (found.harness != "claude")
    return lead_checkin::unmeasured_value("no compaction windows to count corrections in for harness " +
                                          found.harness);
  return reading_of_claude(found.text);
}

void add_data(const Json& reading, Json& data) {
  for (const char* key : {"self_caught_window", "operator_caught_window", "correction_windows"}) {
    auto it = reading.is_object() ? reading.find(key) : reading.end();
    // A value already in data is overwritten, with null if need be, so an older count does not
    // survive an unmeasured reading.
    data[key] = reading.is_object() && it != reading.end() ? *it : Json(nullptr);
  }
}

std::string render_line(const Json& reading) {
  // Checked first, because an unmeasured reading has no "recent" and would otherwise lose its
  // reason to the general text below.
  if (lead_checkin::is_unmeasured(reading))
    return "self_correction: unmeasured (" + reading["unmeasured"].get<std::string>() + ")";
  auto recent = reading.is_object() ? reading.find("recent") : reading.end();
  if (!reading.is_object() || recent == reading.end() || !recent->is_array() || recent->empty())
    return "self_correction: unmeasured (no compaction window read)";
  const Json& open = recent->back();
  std::string out = "self_correction: window " + count_of(open, "window") + " (open) self " +
                    count_of(open, "self_caught") + " / operator " + count_of(open, "operator_caught") +
                    " (interrupts " + count_of(open, "interrupts") + ", rejects " + count_of(open, "rejects") + ")";
  // The window before the open one is shown only if there is one, and without its interrupts and
  // rejects.
  if (recent->size() >= 2) {
    const Json& closed = (*recent)[recent->size() - 2];
    out += "; window " + count_of(closed, "window") + " self " + count_of(closed, "self_caught") + " / operator " +
           count_of(closed, "operator_caught");
  }
  return out;
}

}  // namespace jiv::correction_meter
