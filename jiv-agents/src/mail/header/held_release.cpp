/*
 * Reads a release of held-back mail from JSON, renders it as one text block, and recognises such a
 * block again. read_held_release checks the record field by field and stops at the first fault.
 * render_held_release sorts the messages by time, strips the header or container each stored body
 * still carries, and writes fresh header lines with the helpers of mail_header.
 * is_held_release_turn uses the same helpers to compare the declared count with the header lines
 * that follow, so the renderer and the test have to change together.
 */
#include "mail/header/held_release.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>

#include "base/json_text/strict.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/header/mail_header.h"
#include "mail/header/system_sender.h"

namespace jiv::mail_header {

namespace {

using json_text::Json;

std::string wrong_type(const Json& v, std::string_view expected) {
  return "invalid type: " + json_text::found_word(v) + ", expected " + std::string(expected);
}

// The pointer refers into the object and lasts only as long as it does. A key whose value is JSON
// null gives a non-null pointer, so callers can tell null from missing.
const Json* field(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A JSON null counts as a wrong type here, not as a missing field.
Result<std::string, std::string> required_string(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  if (!v) return Err("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return Err(wrong_type(*v, "a string"));
  return v->get<std::string>();
}

// Each macro line returns at once on failure, so a message with several faults reports the first
// in this order: sender, sent_at, id, body.
Result<HeldMessage, std::string> read_message(const Json& v) {
  if (!v.is_object()) return Err(wrong_type(v, "struct HeldMessage"));
  HeldMessage m;
  JIV_ASSIGN_OR_RETURN(m.sender, required_string(v, "sender"));
  JIV_ASSIGN_OR_RETURN(m.sent_at, required_string(v, "sent_at"));
  JIV_ASSIGN_OR_RETURN(m.id, required_string(v, "id"));
  JIV_ASSIGN_OR_RETURN(m.body, required_string(v, "body"));
  return m;
}

}  // namespace

Result<HeldRelease, std::string> read_held_release(std::string_view text) {
  auto parsed = json_text::parse_strict(text);
  if (!parsed) return Err(parsed.error().message());
  const Json& doc = parsed->value;
  if (!doc.is_object()) return Err(wrong_type(doc, "struct HeldRelease"));
  HeldRelease release;
  const Json* held = field(doc, "held_for_s");
  if (!held) return Err(std::string("missing field `held_for_s`"));
  // Unsigned values are compared with INT64_MAX before the cast. 9223372036854775808 is therefore
  // refused as not an i64 instead of wrapping to a negative number, and a fraction such as 1.5
  // reaches the same refusal.
  if (held->is_number_integer() && !held->is_number_unsigned())
    release.held_for_s = held->get<int64_t>();
  else if (held->is_number_unsigned() && held->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
    release.held_for_s = static_cast<int64_t>(held->get<uint64_t>());
  else
    return Err(wrong_type(*held, "i64"));
  // A null harness is treated like an absent one; another type that is not a string is refused.
  if (const Json* harness = field(doc, "harness"); harness && !harness->is_null()) {
    if (!harness->is_string()) return Err(wrong_type(*harness, "a string"));
    release.harness = harness->get<std::string>();
  }
  const Json* messages = field(doc, "messages");
  if (!messages) return Err(std::string("missing field `messages`"));
  if (!messages->is_array()) return Err(wrong_type(*messages, "a sequence"));
  for (const auto& m : *messages) {
    // One bad message refuses the whole release, so a caller does not get a shortened list.
    JIV_ASSIGN_OR_RETURN(auto message, read_message(m));
    release.messages.push_back(std::move(message));
  }
  return release;
}

std::string local_sent_time(std::string_view sent_at) {
  auto at = time_text::parse_rfc3339(sent_at);
  if (!at) return "unknown";
  std::time_t secs = time_text::Clock::to_time_t(*at);
  std::tm local{};
  if (!localtime_r(&secs, &local)) return "unknown";
  // "HH:MM" needs six bytes with its terminator, and strftime returns 0 if the result does not
  // fit.
  char buf[8];
  if (std::strftime(buf, sizeof buf, "%H:%M", &local) == 0) return "unknown";
  return buf;
}

std::string render_held_release(const HeldRelease& release, const MailHeaderAt& header_at) {
  // Holds the parsed time, so sorting does not parse it again, and a pointer into the caller's
  // release, which outlives the sort.
  struct Keyed {
    std::optional<time_text::Clock::time_point> at;
    const HeldMessage* message;
  };
  std::vector<Keyed> sorted;
  sorted.reserve(release.messages.size());
  for (const auto& m : release.messages) sorted.push_back({time_text::parse_rfc3339(m.sent_at), &m});
  // Stable, so messages with equal times, and those without a readable time, keep the order they
  // were stored in. Two unreadable times compare as equal, which the sort needs for a consistent
  // order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Keyed& a, const Keyed& b) {
    if (a.at && b.at) return *a.at < *b.at;
    return a.at.has_value() && !b.at.has_value();
  });

  std::string range = "unknown";
  if (!sorted.empty()) {
    auto first = local_sent_time(sorted.front().message->sent_at);
    auto last = local_sent_time(sorted.back().message->sent_at);
    // Compares the rendered minutes, not the instants: 09:14:00 and 09:14:40 give just "09:14".
    range = first == last ? first : first + " to " + last;
  }
  int64_t held = release.held_for_s;
  // Rounds up to whole minutes: 400 seconds is 6 plus 1 for the remainder, so 7. Testing the
  // remainder avoids adding to a value that may be close to the int64 limit.
  int64_t minutes = held <= 0 ? 0 : held / 60 + (held % 60 != 0 ? 1 : 0);

  bool plain = false;
  // An unknown harness yields an empty optional, which is not equal to false, so it keeps the "@"
  // form.
  if (release.harness && header_at) plain = header_at(*release.harness) == std::optional<bool>(false);

  std::string out = std::to_string(sorted.size()) + " held messages \xc2\xb7 sent " + range + " \xc2\xb7 held " +
                    std::to_string(minutes) + "m";
  for (const auto& k : sorted) {
    const HeldMessage& m = *k.message;
    // The container goes first, because the header line may sit inside it. Both results are views
    // into m.body.
    auto [body, old_header] = strip_leading_header(strip_paired_envelope(m.body));
    std::optional<std::string> third;
    if (text::trim(body, text::Blanks::Unicode).empty()) {
      // With a blank body the old header's summary is the only text left, so it moves to the new
      // header; without one, summary_of supplies "(empty)".
      if (old_header) third = header_summary(*old_header);
      if (!third) third = summary_of(body);
    }
    // The newline comes before each message, so the block ends exactly where the last body ends.
    out += '\n';
    out += render_header(plain, system_sender::canonical(m.sender), m.id, third);
    out += '\n';
    out += body;
  }
  return out;
}

bool is_held_release_turn(std::string_view text) {
  if (text.empty()) return false;
  auto nl = text.find('\n');
  auto first = text.substr(0, nl);
  if (nl != std::string_view::npos && !first.empty() && first.back() == '\r') first.remove_suffix(1);
  auto count = held_release_count(first);
  if (!count) return false;
  auto lines = nl == std::string_view::npos ? std::vector<std::string_view>() : lines_of(text.substr(nl + 1));
  std::size_t at = 0;
  for (uint64_t k = 0; k < *count; ++k) {
    // Running out of lines ends the loop, so a huge declared count costs no more than the lines
    // present.
    if (at >= lines.size() || !is_header_line(lines[at])) return false;
    // Skips one body up to the next header line; a second release line inside it disqualifies the
    // text.
    for (++at; at < lines.size() && !is_header_line(lines[at]); ++at)
      if (held_release_count(lines[at])) return false;
  }
  // A line left over here is a header beyond the declared count.
  return at == lines.size();
}

}  // namespace jiv::mail_header
