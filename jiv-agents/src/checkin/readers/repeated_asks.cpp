/*
 * Finds requests that recur across the end-of-turn replies of a Claude or Codex transcript and
 * renders them as page lines. Transcript lines go into a Scan, which yields at most twenty
 * replies; fold splits each into sentences, keeps those that ask_of accepts, and groups them by
 * word overlap. reading_of adds the failed and unmeasured outcomes, and lines turns the resulting
 * JSON into text. For Claude the Scan stores views of the lines and parses them only in replies(),
 * so the text behind those lines must outlive that call.
 */
#include "checkin/readers/repeated_asks.h"

#include <algorithm>
#include <deque>
#include <cstring>

#include "base/json_text/shared_line.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "evidence/provenance/turns.h"
#include "loopcheck/reads/transcript_tail.h"

namespace jiv::repeated_asks {

// Named, not anonymous: the scan's state holds these types.
namespace replies {

constexpr std::size_t kReplyWindow = 20;
// Measured in code points after cleaning, so "short?" with 6 is dropped and eight question marks
// just pass.
constexpr std::size_t kShortest = 8;
constexpr std::size_t kTextCut = 100;
constexpr std::uint64_t kLeastCount = 3;
// Shared words divided by all distinct words of both asks. The bound is inclusive: 3 shared of 5
// distinct still folds.
constexpr double kSimilar = 0.6;

// Matched against normalised text, so entries must be lower case and free of the characters
// normalize drops.
constexpr std::string_view kExclusions[] = {"nothing needs you", "nothing needs your", "nothing needed",
                                            "no decision needed"};
constexpr std::string_view kOpeners[] = {"answer ", "approve ", "pick ", "choose "};
// A trailing blank stops a match inside a longer word: "reply " does not match "replying". ask_of
// appends a blank to the ask so that such a phrase also matches at its very end.
constexpr std::string_view kPhrases[] = {
    "waiting on you", "waiting on your", "your call",  "your pick",   "your decision", "your approval",
    "your go",        "needs you",       "need you",   "needs your",  "need your",     "reply ",
    "say so",         "say yes",         "tell me",    "let me know", "want me to",    "should i ",
    "shall i ",       "may i ",          "please run", "can you ",    "confirm",
};

// Knows ASCII lower case only, so text has to be normalised first. Dots, quotes, hyphens and
// underscores inside a word stay part of it, which keeps "v1.2.3-rc1" whole.
const regex::Regex& token_regex() {
  static const regex::Regex re = *regex::Regex::compile("[a-z0-9][a-z0-9_.'-]*");
  return re;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Pieces of a text that end after a line feed, or after '!', '.' or '?' that
// white space follows; the white space starts the next piece.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    auto cp = text::decode_lenient(text, i);
    const std::size_t next = i + cp.len;
    bool ends = cp.cp == U'\n';
    // Needs a following code point, so "done.really?" stays in one piece; punctuation at the very
    // end of the text is left to the tail push after the loop.
    if (!ends && (cp.cp == U'!' || cp.cp == U'.' || cp.cp == U'?') && next < text.size())
      ends = text::is_unicode_space(text::decode_lenient(text, next).cp);
    if (ends) {
      if (next > start) out.push_back(text.substr(start, next - start));
      start = next;
    }
    i = next;
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string_view trim_unicode_start(std::string_view s) {
  while (!s.empty()) {
    auto cp = text::decode_lenient(s, 0);
    if (!text::is_unicode_space(cp.cp)) break;
    s.remove_prefix(cp.len);
  }
  return s;
}

// Takes out only the time itself, leaving the blanks around it for collapse_white_space to join.
// Without this, the same ask with a new time in each reply would share fewer words.
std::string without_clock_times(std::string_view s) {
  std::string out;
  std::size_t at = 0;
  while (at < s.size()) {
    auto m = clock_regex().find(s, at);
    if (!m || !*m) break;
    out.append(s.substr(at, (*m)->start() - at));
    at = (*m)->end();
  }
  out.append(s.substr(std::min(at, s.size())));
  return out;
}

std::string collapse_white_space(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  bool pending = false;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    if (text::is_unicode_space(cp.cp)) {
      // Set only once something has been written, so leading blanks vanish; a blank still pending
      // at the end is never written.
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      out.append(s.substr(i, cp.len));
    }
    i += cp.len;
  }
  return out;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += text::decode_lenient(s, i).len) ++n;
  return n;
}

// Returns the cleaned ask, or nothing when the sentence is not one. Exclusions are tested before
// the accepting rules, so "nothing needs you, just say yes?" is rejected despite its question mark
// and its phrase.
std::optional<std::string> ask_of(std::string_view sentence) {
  // Table rows are skipped, whatever they say.
  if (trim_unicode_start(sentence).starts_with("|")) return std::nullopt;
  std::string norm = normalize(sentence);
  std::string_view t = trim_unicode_start(norm);
  // An asterisk bullet needs no case here because normalize has already removed the asterisk.
  if (t.starts_with("- ") || t.starts_with("+ ")) t.remove_prefix(2);
  t = trim_unicode_start(t);
  if (t.starts_with("next:") || t.starts_with("also:")) t.remove_prefix(5);
  // Times go first so that the gap they leave is closed: "at 14:30z now" becomes "at now".
  std::string ask = collapse_white_space(without_clock_times(t));
  while (!ask.empty() && std::string_view(".,;:!").find(ask.back()) != std::string_view::npos) ask.pop_back();
  // Also guarantees a non-empty ask for the back() call below. "09:15 ok?" is down to "ok?" by now
  // and ends here.
  if (code_points(ask) < kShortest) return std::nullopt;
  for (auto ex : kExclusions)
    if (contains(ask, ex)) return std::nullopt;
  if (ask.back() == '?') return ask;
  for (auto opener : kOpeners)
    if (ask.starts_with(opener)) return ask;
  const std::string spaced = ask + ' ';
  for (auto phrase : kPhrases)
    if (contains(spaced, phrase)) return ask;
  return std::nullopt;
}

struct Group {
  std::string first, latest;
  // Later asks are compared with the first wording only, so a group cannot drift away step by step
  // through small rewordings.
  std::set<std::string> first_tokens;
  // Replies that hold the ask, not occurrences of it.
  std::uint64_t count = 0;
};

double similarity(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t both = 0;
  for (const auto& t : a) both += b.count(t);
  const std::size_t either = a.size() + b.size() - both;
  return static_cast<double>(both) / static_cast<double>(std::max<std::size_t>(either, 1));
}

// The pointer leads into the given value and is valid only while that value lives unchanged. Null
// stands for a missing key as well as for a value that is not an object.
const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Replies kept in a window of the latest 20.
struct Window {
  std::deque<std::string> replies;
  void push(std::string reply) {
    // Blank replies must not push a real one out of the window.
    if (text::trim(reply, text::Blanks::Unicode).empty()) return;
    replies.push_back(std::move(reply));
    if (replies.size() > kReplyWindow) replies.pop_front();
  }
};

// A Claude reply is told by its own line alone, so the lines holding the marker
// are found first, in one pass, and read from the last back to the twentieth reply.
constexpr std::string_view kEndTurn = "\"end_turn\"";

void claude_replies(const std::vector<std::string_view>& candidates, Window& window) {
  std::vector<std::string> newest_first;
  // Stops after twenty usable replies, so older candidates are not parsed at all.
  for (auto it = candidates.rbegin(); it != candidates.rend() && newest_first.size() < kReplyWindow; ++it) {
    auto row = nlohmann::json::parse(*it, nullptr, false);
    if (row.is_discarded() || !row.is_object()) continue;
    auto type = row.find("type");
    if (type == row.end() || *type != "assistant") continue;
    if (auto side = row.find("isSidechain"); side != row.end() && side->is_boolean() && side->get<bool>()) continue;
    auto message = row.find("message");
    if (message == row.end() || !message->is_object()) continue;
    auto stop = message->find("stop_reason");
    // The marker may have matched elsewhere in the line, so the field itself decides.
    if (stop == message->end() || *stop != "end_turn") continue;
    std::string reply = loopcheck::intent::extract_assistant_text(row);
    if (!text::trim(reply, text::Blanks::Unicode).empty()) newest_first.push_back(std::move(reply));
  }
  // Collected newest first, pushed in reverse so that the window runs from oldest to newest, as
  // fold expects.
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) window.push(std::move(*it));
}

// A Codex reply is the last assistant message before the next user turn.
struct CodexTurns {
  Window& window;
  std::optional<std::string> last;

  void close_turn() {
    if (last) window.push(std::move(*last));
    // Moving the string out leaves the optional engaged; without the reset the next user turn
    // would push the emptied or stale value again.
    last.reset();
  }

  void line(json_text::SharedLine& shared) {
    std::string_view line = shared.line();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Assistant messages and user turns both carry a payload or the user word.
    if (!shared.contains("\"payload\"") && !shared.contains("\"user\"")) return;
    auto row = provenance::Row::parse(line, nullptr, false);
    if (row.is_discarded()) return;
    const Json* payload = member(row, "payload");
    if (payload != nullptr && payload->is_object()) {
      const Json* type = member(*payload, "type");
      const Json* role = member(*payload, "role");
      if (type && *type == "message" && role && *role == "assistant") {
        std::string said = provenance::turn_text(row);
        // A blank message does not replace an earlier text of the same turn.
        if (!text::trim(said, text::Blanks::Unicode).empty()) last = std::move(said);
        return;
      }
    }
    if (provenance::is_user_turn(row)) close_turn();
  }
};

}  // namespace replies

using namespace replies;

// The word boundaries keep "123:45" and "14:305" whole. Ranges are not checked, so 99:99 counts as
// a time too.
const regex::Regex& clock_regex() {
  static const regex::Regex re = *regex::Regex::compile(R"(\b\d{1,2}:\d{2}z?\b)");
  return re;
}

std::string normalize(std::string_view text) {
  // Lowering comes first because it can change the byte length of a character; the loop below then
  // steps through the lowered bytes.
  std::string lower = text::unicode_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    auto cp = text::decode_lenient(lower, i);
    switch (cp.cp) {
      case U'"':
      case U'#':
      case U'*':
      case U'>':
      case U'`':
      case U'\u201C':
      case U'\u201D':
        break;
      default:
        out.append(lower, i, cp.len);
    }
    i += cp.len;
  }
  return out;
}

std::set<std::string> tokens(std::string_view text) {
  std::set<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto m = token_regex().find(text, at);
    if (!m || !*m) break;
    out.emplace((*m)->str());
    // Advances by at least one byte, so the loop ends whatever the match length.
    at = (*m)->end() > at ? (*m)->end() : at + 1;
  }
  return out;
}

std::vector<std::string> asks_in(std::string_view text) {
  std::vector<std::string> out;
  for (auto sentence : sentences(text))
    if (auto ask = ask_of(sentence)) out.push_back(std::move(*ask));
  return out;
}

// Expects replies from oldest to newest. An ask joins the first group that is similar enough, not
// the closest one, so the order of groups affects the result.
Json fold(const std::vector<std::string>& replies) {
  std::vector<Group> groups;
  for (const auto& reply : replies) {
    // One flag per group, kept the same length as groups by the push_back below. It lets an ask
    // repeated within one reply raise the count once.
    std::vector<bool> counted(groups.size(), false);
    for (auto& ask : asks_in(reply)) {
      const auto words = tokens(ask);
      std::size_t g = 0;
      while (g < groups.size() && similarity(words, groups[g].first_tokens) < kSimilar) ++g;
      if (g < groups.size()) {
        if (!counted[g]) ++groups[g].count;
        counted[g] = true;
        // Overwritten at each match, so the newest wording is the one reported.
        groups[g].latest = std::move(ask);
        continue;
      }
      groups.push_back(Group{ask, ask, words, 1});
      counted.push_back(true);
    }
  }
  // Pointers into groups, which must not grow from here on.
  std::vector<const Group*> kept;
  for (const auto& g : groups)
    if (g.count >= kLeastCount) kept.push_back(&g);
  // Stable, so groups with equal counts stay in the order they were first seen.
  std::stable_sort(kept.begin(), kept.end(), [](const Group* a, const Group* b) { return a->count > b->count; });
  Json asks = Json::array();
  for (const Group* g : kept) {
    Json row = Json::object();
    // Cuts by code points rather than bytes, so a multi-byte character is not split.
    row["text"] = std::string(text::first_code_points(g->latest, kTextCut));
    row["count"] = g->count;
    asks.push_back(std::move(row));
  }
  Json out = Json::object();
  out["replies"] = replies.size();
  out["asks"] = std::move(asks);
  return out;
}

struct Scan::State {
  enum class Kind { Other, Claude, Codex } kind = Kind::Other;
  std::vector<std::string_view> candidates;
  Window window;
  // Refers to the window of the same State, hence declared after it. Moving a Scan keeps the
  // reference valid because the State stays at its heap address.
  CodexTurns codex{window, std::nullopt};
};

// With another harness name the kind stays Other: lines are ignored and replies() is empty.
Scan::Scan(std::string_view harness) : state_(std::make_unique<State>()) {
  if (harness == "claude") state_->kind = State::Kind::Claude;
  if (harness == "codex") state_->kind = State::Kind::Codex;
}

// Defined here because State is incomplete in the header. A moved-from Scan has no State, so
// neither line nor replies may be called on it.
Scan::Scan(Scan&&) noexcept = default;
Scan& Scan::operator=(Scan&&) noexcept = default;
Scan::~Scan() = default;

void Scan::line(json_text::SharedLine& shared) {
  if (state_->kind == State::Kind::Codex) return state_->codex.line(shared);
  if (state_->kind != State::Kind::Claude || !shared.contains(kEndTurn)) return;
  std::string_view line = shared.line();
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Stores a view, not a copy; parsing waits until replies(), where only the newest lines are
  // needed.
  state_->candidates.push_back(line);
}

std::vector<std::string> Scan::replies() {
  Window& window = state_->window;
  if (state_->kind == State::Kind::Claude) claude_replies(state_->candidates, window);
  // The last turn has no user turn after it, so it is closed here.
  if (state_->kind == State::Kind::Codex) state_->codex.close_turn();
  return {std::make_move_iterator(window.replies.begin()), std::make_move_iterator(window.replies.end())};
}

std::vector<std::string> replies_of(std::string_view harness, std::string_view transcript) {
  Scan scan(harness);
  json_text::scan_lines(transcript, scan);
  return scan.replies();
}

Json unmeasured(std::string_view reason) { return lead_checkin::unmeasured_value(reason); }

ValueOrError reading_of(const lead_checkin::TranscriptOutcome& transcript) { return reading_of(transcript, nullptr); }

// A given scan must have been built for the same harness and fed this transcript's lines; nothing
// here checks that. It is drained by the call, and found.text is then not read.
ValueOrError reading_of(const lead_checkin::TranscriptOutcome& transcript, Scan* scanned) {
  if (const auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (const auto* u = std::get_if<lead_checkin::TranscriptUnmeasured>(&transcript)) return unmeasured(u->reason);
  const auto& found = std::get<lead_checkin::OwnTranscript>(transcript);
  if (found.harness != "claude" && found.harness != "codex")
    return unmeasured("the " + found.harness + " transcript carries no end-of-turn assistant rows");
  return fold(scanned ? scanned->replies() : replies_of(found.harness, found.text));
}

ValueOrError reading() { return reading_of(lead_checkin::own_transcript()); }

// A missing, negative or non-integer count prints as 0 and a missing text as empty, so an odd
// element still gives a line.
std::string ask_line(const Json& ask) {
  const Json* text = member(ask, "text");
  const Json* count = member(ask, "count");
  std::uint64_t n = 0;
  // The JSON library stores signed and unsigned integers apart, so a non-negative count may arrive
  // as either.
  if (count != nullptr && count->is_number_unsigned())
    n = count->get<std::uint64_t>();
  else if (count != nullptr && count->is_number_integer() && count->get<std::int64_t>() >= 0)
    n = static_cast<std::uint64_t>(count->get<std::int64_t>());
  return "repeated ask: " + (text != nullptr && text->is_string() ? text->get<std::string>() : std::string()) + " x" +
         std::to_string(n);
}

// The checks run from absent to failed, unmeasured, asks found and none found. The value is read
// only once ok holds. The remedies follow the last ask once, not each ask.
std::vector<std::string> lines(const std::vector<lead_checkin::Reading>& readings) {
  const lead_checkin::Reading* r = lead_checkin::find_reading(readings, "repeated_asks");
  if (r == nullptr) return {};
  if (!r->ok) return {"READER FAILED repeated_asks: " + r->error};
  const Json& v = r->value;
  if (const Json* reason = member(v, "unmeasured"); reason != nullptr && reason->is_string())
    return {"repeated asks: unmeasured (" + reason->get<std::string>() + ")"};
  if (const Json* asks = member(v, "asks"); asks != nullptr && asks->is_array() && !asks->empty()) {
    std::vector<std::string> out;
    for (const auto& ask : *asks) out.push_back(ask_line(ask));
    out.emplace_back("  remedy: file it as a question page: jiv inbox outstanding ask --question-file <file> --node <id>");
    out.emplace_back(
        "  remedy: or decide it yourself under law d-1726ee1c (reversible, with a recommendation) and tell the user it "
        "is reversible");
    return out;
  }
  std::uint64_t replies = 0;
  // Only an unsigned number is taken; a replies value of -1 is reported as 0.
  if (const Json* n = member(v, "replies"); n != nullptr && n->is_number_unsigned()) replies = n->get<std::uint64_t>();
  return {"repeated asks: none in the last " + std::to_string(replies) + " replies"};
}

}  // namespace jiv::repeated_asks
