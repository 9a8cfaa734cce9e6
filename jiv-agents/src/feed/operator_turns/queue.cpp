/*
 * Holds the pure steps between stored queue data and what callers see. Saved JSON is read
 * leniently into stored turns, acknowledged ones are dropped, and the rest gain an excerpt and a
 * stand-down flag. From these the pending stand-downs are picked, and scan state and outcome are
 * written back as compact JSON. Nothing here touches files; apart from the regex, compiled once,
 * no state is kept between calls.
 */
#include <cmath>
#include <limits>

#include "base/json_text/json_text.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "feed/operator_turns/operator_turns.h"

namespace jiv::operator_turns {

namespace {

// Counted in code points, not bytes, and including the closing ellipsis of a shortened text.
constexpr std::size_t kExcerptChars = 160;

OJson counts_json(const std::map<std::string, std::uint64_t>& counts) {
  OJson out = OJson::object();
  for (const auto& [label, n] : counts) out[label] = n;
  return out;
}

OJson ts_json(const std::optional<double>& ts) {
  // Only finite times reach here: they come from JSON numbers or a row's clock.
  return ts && std::isfinite(*ts) ? OJson(*ts) : OJson(nullptr);
}

OJson optional_text(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

}  // namespace

// Splits without copying: the views point into `bytes`, which must outlive them. The last element
// is whatever follows the final newline, so "a\nb\n" gives "a", "b" and "", and empty input gives
// one empty line. A caller can thus tell a finished last line from one still being written.
std::vector<std::string_view> queue_lines(std::string_view bytes) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) {
      out.push_back(bytes.substr(at));
      return out;
    }
    out.push_back(bytes.substr(at, nl - at));
    at = nl + 1;
  }
}

// Only a string turn_id is required. A time or text that is absent or of the wrong type keeps the
// field's default, so one bad member does not lose the turn.
std::optional<StoredTurn> stored_turn_of(const OJson& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("turn_id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  StoredTurn turn;
  turn.turn_id = id->get<std::string>();
  if (auto ts = element.find("ts_epoch"); ts != element.end() && ts->is_number()) turn.ts_epoch = ts->get<double>();
  if (auto text = element.find("text"); text != element.end() && text->is_string()) turn.text = text->get<std::string>();
  return turn;
}

// Anything but an array reads as no turns, and elements without a usable id are left out while the
// others keep their order.
std::vector<StoredTurn> stored_turns_of(const OJson& turns) {
  std::vector<StoredTurn> out;
  if (!turns.is_array()) return out;
  for (const auto& element : turns)
    if (auto turn = stored_turn_of(element)) out.push_back(std::move(*turn));
  return out;
}

std::vector<StoredTurn> drop_acknowledged(std::vector<StoredTurn> turns, const std::set<std::string>& acked) {
  if (acked.empty()) return turns;
  std::erase_if(turns, [&](const StoredTurn& t) { return acked.count(t.turn_id) > 0; });
  return turns;
}

std::vector<PayloadTurn> payload_turns(const std::vector<StoredTurn>& turns) {
  std::vector<PayloadTurn> out;
  out.reserve(turns.size());
  // The flag is judged on the whole text, so a stand-down phrase beyond the excerpt's cut still
  // counts.
  for (const auto& t : turns) out.push_back({t.turn_id, t.ts_epoch, t.text, excerpt(t.text), is_stand_down(t.text)});
  return out;
}

std::vector<PendingTurn> pending_stand_downs(const std::vector<PayloadTurn>& turns) {
  std::vector<PendingTurn> out;
  for (const auto& t : turns)
    if (t.stand_down) out.push_back({t.turn_id, t.excerpt});
  return out;
}

// The list of kinds comes out as "law:<ref>, capture:<ref>, node:<ref>, answer:<ref>".
std::string invalid_outcome_message(std::string_view outcome) {
  std::string kinds;
  for (const char* kind : {"law", "capture", "node", "answer"}) {
    if (!kinds.empty()) kinds += ", ";
    kinds += std::string(kind) + ":<ref>";
  }
  return "invalid --outcome " + text::debug_quoted(outcome) + ". Must be nothing or " + kinds;
}

// Joins the words with single spaces first, so line breaks and runs of blanks do not use up the
// limit.
std::string excerpt(std::string_view text_in) {
  std::string joined;
  for (auto word : text::unicode_words(text_in)) {
    if (!joined.empty()) joined += ' ';
    joined.append(word);
  }
  const std::string_view head = text::first_code_points(joined, kExcerptChars);
  // The head is a prefix of the joined text, so equal byte sizes mean that nothing was cut. A text
  // of 160 code points stays whole; one of 161 becomes its first 159 plus the ellipsis, 160 again.
  if (head.size() == joined.size()) return joined;
  std::string cut(text::first_code_points(joined, kExcerptChars - 1));
  cut += "\u2026";
  return cut;
}

const regex::Regex& stand_down_re() {
  // The alternatives are not tied to word boundaries, so "overstayed" matches. The last one allows
  // up to three words in between, as in "compacted and badly degraded".
  static const regex::Regex re =
      *regex::Regex::compile("(?i)overstay|stand(ing)?[ -]down|step(ping)?[ -]down|step_down|(end|stop) "
                             "(the|your|this) lead|compact\\w* (\\w+ ){0,3}(degraded|diminish)");
  return re;
}

bool is_stand_down(std::string_view text_in) {
  auto found = stand_down_re().search(text_in);
  if (found) return *found;
  // The engine refuses text that is not UTF-8: judge its repaired form.
  auto repaired = stand_down_re().search(text::utf8_lossy(text_in));
  return repaired && *repaired;
}

// The first occurrence of the flag decides, even when its value is blank or missing. The next
// argument is taken as the value whatever it looks like: for "--a --b", the value of "--a" is
// "--b".
std::optional<std::string> flag_value(std::span<const std::string> args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string_view v = text::trim(args[i + 1], text::Blanks::Unicode);
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// Two dots in a row are refused anywhere, so "a..b" fails while "a.b" passes. The id becomes part
// of a file name in the capture directory, and must not lead out of it.
bool is_bare_id(std::string_view session) {
  return session.find('/') == std::string_view::npos && session.find('\\') == std::string_view::npos &&
         session.find("..") == std::string_view::npos && session.find('\0') == std::string_view::npos;
}

std::string ScanState::to_json() const {
  OJson turns_json = OJson::array();
  for (const auto& t : turns) turns_json.push_back(OJson{{"turn_id", t.turn_id}, {"ts_epoch", ts_json(t.ts_epoch)}, {"text", t.text}});
  const OJson doc{{"transcript", transcript}, {"offset", offset},     {"line_no", line_no},
                  {"head_sha256", head_sha256}, {"turns", turns_json}, {"skipped", counts_json(skipped)}};
  return json_text::compact_dumps(doc, false);
}

std::string QueueOutcome::to_json() const {
  OJson turns_json = OJson::array();
  for (const auto& t : turns)
    turns_json.push_back(OJson{{"turn_id", t.turn_id},
                               {"ts_epoch", ts_json(t.ts_epoch)},
                               {"text", t.text},
                               {"excerpt", t.excerpt},
                               {"stand_down", t.stand_down}});
  const OJson doc{{"depth", depth},
                  {"oldest_age_s", oldest_age_s ? OJson(*oldest_age_s) : OJson(nullptr)},
                  {"oldest_excerpt", optional_text(oldest_excerpt)},
                  {"oldest_turn_id", optional_text(oldest_turn_id)},
                  {"skipped", counts_json(skipped)},
                  {"turns", turns_json},
                  {"cursor_error", optional_text(cursor_error)}};
  return json_text::compact_dumps(doc, false);
}

}  // namespace jiv::operator_turns
