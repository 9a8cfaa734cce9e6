/*
 * Builds, recognises and takes apart the one-line header that opens a delivered mail, and reads
 * the older tag containers too. A header is a backtick span with a sender, an id and an optional
 * summary: split_header_span finds the span, header_fields cuts it, and is_header_line adds the
 * checks on the fields. Classification, id lookup and stripping build on these three. The tag
 * functions search an ASCII-lowered copy and cut their results from the original at the same
 * offsets. Functions that return string views point into the caller's text, which must outlive
 * them.
 */
#include "mail/header/mail_header.h"

#include <string>

#include "base/text/lower.h"
#include "base/text/text.h"

namespace jiv::mail_header {

namespace {

constexpr std::string_view kSep = " \xc2\xb7 ";         // space, middle dot, space
constexpr std::string_view kReturn = " \xe2\x8f\x8e ";  // space, return symbol, space
// Written in lower case because it is searched for in lowered text, and without ">" because
// attributes may follow the name.
constexpr std::string_view kOpenTag = "<jiv_mail";
constexpr std::string_view kCloseTag = "</jiv_mail>";
constexpr size_t kMaxSummaryWords = 12;

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) return true;
    // Steps at least one byte, so an undecodable byte cannot stall the loop.
    i += cp.len ? cp.len : 1;
  }
  return false;
}

std::string_view trim(std::string_view s) { return text::trim(s, text::Blanks::Unicode); }

/// `s` without leading Unicode white space.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    // An invalid byte sequence counts as text and ends the skipping.
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return s.substr(i);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Accepts two shapes: "jvmail-" with exactly twelve hex digits in either case, and "msg-" with at
// least one more character, whatever it is.
bool is_mail_id(std::string_view id) {
  if (id.rfind("jvmail-", 0) == 0) {
    auto hex = id.substr(7);
    if (hex.size() != 12) return false;
    for (char c : hex)
      if (!is_hex(c)) return false;
    return true;
  }
  return id.rfind("msg-", 0) == 0 && id.size() > 4;
}

/// Up to the first newline, without a carriage return just before it.
std::string_view first_line(std::string_view s) {
  auto nl = s.find('\n');
  // Without a newline the text comes back unchanged, including a carriage return at its end.
  if (nl == std::string_view::npos) return s;
  auto line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A summary goes inside a backtick span, where a backtick of its own could end the span early.
std::string backticks_to_apostrophes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '`') c = '\'';
  return out;
}

/// The first sentence of a line: up to a ".", "!" or "?" that is followed by the
/// end, white space or a backtick, and that does not follow a lone letter or digit
/// (so "e.g." and initials run on).
std::string_view first_sentence_of(std::string_view line) {
  std::size_t run = 0;  // alphanumerics just before the current character
  for (std::size_t i = 0; i < line.size();) {
    auto cp = text::decode_lenient(line, i);
    std::size_t next = i + cp.len;
    // A run of exactly one marks an initial or abbreviation. In "e.g. this" both dots follow a
    // single letter and are passed over, while "Done. Next" ends after "Done." with a run of four.
    // A lone digit behaves the same, so "Step 1. Go" runs on.
    if (cp.valid && (cp.cp == '.' || cp.cp == '!' || cp.cp == '?') && run != 1) {
      bool boundary = next == line.size() || line[next] == '`';
      if (!boundary) {
        auto after = text::decode_lenient(line, next);
        boundary = after.valid && text::is_unicode_space(after.cp);
      }
      if (boundary) return line.substr(0, next);
    }
    // Counts characters, not bytes, so an accented letter adds one. Anything that is not
    // alphanumeric resets the run.
    run = cp.valid && text::is_alphanumeric(cp.cp) ? run + 1 : 0;
    i = next;
  }
  return line;
}

/// True when the ASCII-lowered text at `next` is the end or one of the five
/// characters that may follow the opening tag name.
bool tag_name_ends(std::string_view lower, std::size_t next) {
  // The end of the text counts as an end of the name. A longer name such as "<jiv_mailbox" fails,
  // because a letter follows.
  if (next == lower.size()) return true;
  char c = lower[next];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>';
}

/// The next opening tag name at or after `from` that is properly ended, in the lowered text.
std::size_t find_open_tag(std::string_view lower, std::size_t from) {
  // After a rejected match the search moves on by one byte, so a proper tag later in the text is
  // still found.
  for (auto at = lower.find(kOpenTag, from); at != std::string_view::npos; at = lower.find(kOpenTag, at + 1))
    if (tag_name_ends(lower, at + kOpenTag.size())) return at;
  return std::string_view::npos;
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

std::string_view framing_name(MailFraming framing) {
  switch (framing) {
    case MailFraming::Header:
      return "header";
    case MailFraming::LegacyTag:
      return "legacy_tag";
    case MailFraming::CrossSession:
      return "cross_session";
    case MailFraming::Bare:
      // Leaves the switch instead of returning, so a value outside the listed ones also gets a
      // name.
      break;
  }
  return "bare";
}

// Returns the text between the backticks and what follows the closing one. A backtick closes the
// span only at the end of the line or before the return symbol; one inside a summary is passed
// over.
std::optional<std::pair<std::string_view, std::string_view>> split_header_span(std::string_view line) {
  if (line.empty() || line[0] != '`') return std::nullopt;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '`') continue;
    std::string_view rest = line.substr(i + 1);
    if (rest.empty() || rest.substr(0, kReturn.size()) == kReturn) return std::make_pair(line.substr(1, i - 1), rest);
  }
  return std::nullopt;
}

std::optional<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> header_fields(
    std::string_view inside) {
  auto first = inside.find(kSep);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view sender = inside.substr(0, first);
  std::string_view rest = inside.substr(first + kSep.size());
  // Only the first two separators split. "@ada · msg-1 · a · b" therefore gives the summary "a ·
  // b", with the later separator kept.
  auto second = rest.find(kSep);
  if (second == std::string_view::npos) return std::make_tuple(sender, rest, std::optional<std::string_view>());
  return std::make_tuple(sender, rest.substr(0, second),
                         std::optional<std::string_view>(rest.substr(second + kSep.size())));
}

// The strict test for a header line. "`@ada · msg-2`" passes, with or without the "@" and with
// blanks around it.
bool is_header_line(std::string_view line) {
  auto span = split_header_span(trim(line));
  if (!span) return false;
  auto fields = header_fields(span->first);
  if (!fields) return false;
  auto [sender, id, summary] = *fields;
  // Removes one "@" only, so a sender written with two still counts, with the second as part of
  // its name.
  if (!sender.empty() && sender[0] == '@') sender.remove_prefix(1);
  // White space in the sender is refused, which keeps ordinary prose between backticks from
  // passing as a header.
  if (sender.empty() || has_unicode_space(sender)) return false;
  if (!is_mail_id(id)) return false;
  // A summary may be absent, but when its separator is there it must hold text.
  if (summary && trim(*summary).empty()) return false;
  return true;
}

// Joins the fields without checking them. For the result to pass is_header_line, the caller must
// supply a non-empty sender without white space, a valid id and, if given, a third field that is
// not blank.
std::string render_header(bool plain, std::string_view sender, std::string_view id,
                          const std::optional<std::string>& third) {
  std::string out = "`";
  if (!plain) out += '@';
  out += sender;
  out += kSep;
  out += id;
  if (third) {
    out += kSep;
    out += *third;
  }
  out += '`';
  return out;
}

std::string cut_words(std::string_view s) {
  auto words = text::unicode_words(s);
  // At twelve words or fewer the inner spacing stays as written. Longer text is rebuilt with
  // single spaces and cut after the twelfth word, with no mark to show the cut.
  if (words.size() <= kMaxSummaryWords) return std::string(trim(s));
  std::string out;
  for (std::size_t i = 0; i < kMaxSummaryWords; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

std::string summary_of(std::string_view body) {
  auto trimmed = trim(body);
  if (trimmed.empty()) return "(empty)";
  // The body is trimmed before its first line is taken, so leading blank lines cannot produce an
  // empty summary.
  auto sentence = trim(first_sentence_of(first_line(trimmed)));
  return cut_words(backticks_to_apostrophes(sentence));
}

// The id and sender are not validated here, so callers should pass a line already known to be a
// header. No value means that there is no third field.
std::optional<std::string> header_summary(std::string_view line) {
  auto span = split_header_span(trim(line));
  if (!span) return std::nullopt;
  auto fields = header_fields(span->first);
  if (!fields || !std::get<2>(*fields)) return std::nullopt;
  return cut_words(backticks_to_apostrophes(*std::get<2>(*fields)));
}

std::optional<std::string> header_third_field(const std::optional<std::string>& subject, std::string_view body) {
  // A body with text needs no third field, so even a given subject is left out.
  if (!trim(body).empty()) return std::nullopt;
  // The subject is trimmed but neither shortened nor freed of backticks, unlike a summary taken
  // from a body.
  if (subject && !trim(*subject).empty()) return std::string(trim(*subject));
  return summary_of(body);
}

std::pair<std::string_view, std::optional<std::string_view>> strip_leading_header(std::string_view text) {
  auto nl = text.find('\n');
  // A header with nothing after it is kept as text, because removing it would leave the message
  // with no content.
  if (nl == std::string_view::npos) return {text, std::nullopt};
  auto head = text.substr(0, nl);
  if (!is_header_line(head)) return {text, std::nullopt};
  // The returned head may still end in a carriage return; header_summary trims its line, so that
  // does no harm there.
  return {text.substr(nl + 1), head};
}

// Reads a release line such as "2 held messages · sent 09:14 · held 7m" and returns 2. No value
// means that the line has another form.
std::optional<uint64_t> held_release_count(std::string_view line) {
  auto t = trim(line);
  // The final "m" is taken off first, so the last field later holds nothing but "held " and
  // digits.
  if (t.empty() || t.back() != 'm') return std::nullopt;
  t.remove_suffix(1);
  std::string_view parts[3];
  for (int k = 0; k < 2; ++k) {
    auto at = t.find(kSep);
    if (at == std::string_view::npos) return std::nullopt;
    parts[k] = t.substr(0, at);
    t = t.substr(at + kSep.size());
  }
  // A further separator would mean a fourth field, which a release line does not have.
  if (t.find(kSep) != std::string_view::npos) return std::nullopt;
  parts[2] = t;
  constexpr std::string_view kHeld = " held messages";
  if (!ends_with(parts[0], kHeld)) return std::nullopt;
  // The plus option is off, so "+2 held messages" is refused.
  auto count = text::parse_decimal<uint64_t>(parts[0].substr(0, parts[0].size() - kHeld.size()), {.plus = false});
  // Zero is refused, so the line rendered for an empty release does not count as one.
  if (!count || *count < 1) return std::nullopt;
  // What follows "sent " is not examined, so one time, a range and "unknown" are equally accepted.
  if (parts[1].size() < 5 || parts[1].substr(0, 5) != "sent ") return std::nullopt;
  if (parts[2].substr(0, 5) != "held ") return std::nullopt;
  auto minutes = parts[2].substr(5);
  if (minutes.empty()) return std::nullopt;
  // The minutes are checked digit by digit and not converted, so a very long number cannot
  // overflow.
  for (char c : minutes)
    if (c < '0' || c > '9') return std::nullopt;
  return count;
}

// Looks only at how the text opens after leading white space; a header further down does not
// change the result. The container tags are tested before the header line.
MailFraming classify(std::string_view text) {
  auto t = trim_start(text);
  if (opens_tag(t, "<cross-session-message")) return MailFraming::CrossSession;
  if (opens_tag(t, kOpenTag)) return MailFraming::LegacyTag;
  auto line = first_line(t);
  // A held-release block opens with its release line instead of a message header, and both count
  // as header framing.
  if (is_header_line(line) || held_release_count(line)) return MailFraming::Header;
  return MailFraming::Bare;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A newline at the very end adds no empty last line: "a\n\nb\n" gives "a", an empty line and
  // "b". A last line without a newline keeps its carriage return.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// ---- legacy containers ----

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // Changes ASCII letters in place and keeps the byte length, so an offset found in the result is
  // valid in the original text. Full Unicode lowering could shift the offsets.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool opens_tag(std::string_view text, std::string_view tag) {
  // Full Unicode lowering maps no character but the Kelvin sign to a lone ASCII
  // letter (the dotted capital I becomes "i" plus a combining dot, which then
  // fails the next character), so for tag names without a "k" folding ASCII
  // letters accepts exactly the same texts.
  // Compared a byte at a time, since every text a reader classifies comes here.
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (text.size() < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (fold(text[i]) != fold(tag[i])) return false;
  // Passes one byte beyond the name, if there is one, since that byte decides whether the name has
  // ended.
  return tag_name_ends(text.substr(0, tag.size() + 1), tag.size());
}

// Looks the name up without regard to case but returns the value as written. The name argument
// itself must be lower case. An empty value gives an empty view, which differs from no value.
std::optional<std::string_view> attr_in(std::string_view tag, std::string_view name) {
  auto lower = ascii_lower(tag);
  std::string pattern = std::string(name) + "=\"";
  for (auto at = lower.find(pattern); at != std::string::npos; at = lower.find(pattern, at + 1)) {
    if (at != 0) {
      char before = lower[at - 1];
      // The name must start a word: in my_id="x" the match for id follows an underscore and is
      // skipped.
      if (before != ' ' && before != '\t' && before != '<') continue;
    }
    auto from = at + pattern.size();
    auto close = tag.find('"', from);
    // An unclosed quote ends the search, because no later quote exists to close another match
    // either.
    if (close == std::string_view::npos) return std::nullopt;
    return tag.substr(from, close - from);
  }
  return std::nullopt;
}

bool text_holds_legacy_tag(std::string_view text) {
  auto lower = ascii_lower(text);
  // A closing tag on its own is enough, and an opening tag counts even if it has no ">".
  if (lower.find(kCloseTag) != std::string::npos) return true;
  return find_open_tag(lower, 0) != std::string_view::npos;
}

std::vector<LegacyTag> legacy_tags(std::string_view text) {
  std::vector<LegacyTag> tags;
  auto lower = ascii_lower(text);
  for (auto at = find_open_tag(lower, 0); at != std::string_view::npos;
       at = find_open_tag(lower, at + kOpenTag.size())) {
    // The tag ends at the first ">", even when that character stands inside a quoted value.
    auto gt = lower.find('>', at);
    if (gt == std::string::npos) continue;
    auto tag = text.substr(at, gt - at + 1);
    tags.push_back({owned(attr_in(tag, "id")), owned(attr_in(tag, "from")), owned(attr_in(tag, "from_session")),
                    owned(attr_in(tag, "to"))});
  }
  return tags;
}

// Returns the first opening tag through its closing tag, both included. Only the first opening tag
// is considered: if it has no id or no closing tag, a later complete pair is not looked for.
std::optional<std::string_view> paired_envelope_block(std::string_view text) {
  auto lower = ascii_lower(text);
  auto at = find_open_tag(lower, 0);
  if (at == std::string_view::npos) return std::nullopt;
  auto gt = lower.find('>', at);
  if (gt == std::string::npos) return std::nullopt;
  if (!attr_in(text.substr(at, gt - at + 1), "id")) return std::nullopt;
  auto close = lower.find(kCloseTag, gt + 1);
  if (close == std::string::npos) return std::nullopt;
  return text.substr(at, close + kCloseTag.size() - at);
}

std::string_view strip_paired_envelope(std::string_view text) {
  auto t = trim(text);
  auto block = paired_envelope_block(t);
  // Strips only a container that makes up the whole trimmed text. Otherwise the text comes back
  // exactly as given, with its outer blanks.
  if (!block || block->size() != t.size()) return text;
  auto gt = t.find('>');
  // With the text <jiv_mail id="m">hi</jiv_mail> the ">" is at offset 16 and the length is 30, so
  // 30 minus 11 for the closing tag minus 17 leaves 2, the length of "hi".
  return t.substr(gt + 1, t.size() - kCloseTag.size() - (gt + 1));
}

// Returns the sender and the text after the tag. From <jiv_mail from="ada" id="m1"> hi</jiv_mail>
// come "ada" and "hi</jiv_mail>": one leading blank is dropped and the closing tag stays.
std::optional<std::pair<std::string_view, std::string_view>> relay_parse_line(std::string_view line) {
  auto t = trim(line);
  auto lower = ascii_lower(t);
  if (lower.compare(0, kOpenTag.size(), kOpenTag) != 0) return std::nullopt;
  std::size_t i = kOpenTag.size(), blanks = 0;
  while (i < t.size()) {
    auto cp = text::decode_lenient(t, i);
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
    ++blanks;
  }
  // At least one blank must separate the tag name from its first attribute.
  if (blanks == 0) return std::nullopt;
  constexpr std::string_view kFrom = "from=\"";
  // Here from must be the first attribute, whereas attr_in finds it at any position in the tag.
  if (lower.compare(i, kFrom.size(), kFrom) != 0) return std::nullopt;
  auto open = i + kFrom.size();
  auto gt = t.find('>');
  if (gt == std::string_view::npos || gt < open) return std::nullopt;
  auto close = t.find('"', open);
  // The closing quote must come before the ">" that ends the tag; otherwise the value would reach
  // into the message text.
  if (close == std::string_view::npos || close >= gt) return std::nullopt;
  auto relayed = t.substr(gt + 1);
  if (!relayed.empty() && (relayed[0] == ' ' || relayed[0] == '\t')) relayed.remove_prefix(1);
  return std::make_pair(t.substr(open, close - open), relayed);
}

// ---- reading delivered mail ----

std::optional<std::string> delivered_msg_id(std::string_view text) {
  auto t = trim_start(text);
  if (opens_tag(t, kOpenTag)) {
    auto gt = t.find('>');
    // Cutting at ">" keeps an id= in the message body from being taken for the tag's own. An
    // unfinished tag is searched to the end of the text.
    auto id = attr_in(gt == std::string_view::npos ? t : t.substr(0, gt + 1), "id");
    if (id && !id->empty()) return std::string(*id);
    return std::nullopt;
  }
  auto line = first_line(t);
  if (!is_header_line(line)) return std::nullopt;
  // Neither optional can be empty here, because is_header_line has already split this same trimmed
  // line.
  return std::string(std::get<1>(*header_fields(split_header_span(trim(line))->first)));
}

// Collects ids in two passes, first from line openings and then from tags anywhere. Duplicates are
// kept: a tag that opens a line contributes its id twice.
std::vector<std::string> ids_in_text(std::string_view text) {
  std::vector<std::string> ids;
  for (auto line : lines_of(text))
    if (auto id = delivered_msg_id(line)) ids.push_back(std::move(*id));
  auto lower = ascii_lower(text);
  for (auto at = find_open_tag(lower, 0); at != std::string_view::npos;
       at = find_open_tag(lower, at + kOpenTag.size())) {
    auto gt = lower.find('>', at);
    if (gt == std::string::npos) continue;
    if (auto id = attr_in(text.substr(at, gt - at + 1), "id")) ids.emplace_back(*id);
  }
  return ids;
}

namespace {

/// The inside of a pane fence that wraps the whole body, else the body.
std::string_view strip_pane_fence(std::string_view body) {
  // The opening line must be backticks followed by exactly "jiv-pane", and the last line must be
  // at least as many backticks and nothing else. A newline after the closing fence makes the last
  // line empty, so the body is returned as it is.
  auto first_nl = body.find('\n');
  if (first_nl == std::string_view::npos) return body;
  auto opening = body.substr(0, first_nl);
  std::size_t run = 0;
  while (run < opening.size() && opening[run] == '`') ++run;
  if (run == 0 || opening.substr(run) != "jiv-pane") return body;
  auto last_nl = body.rfind('\n');
  auto closing = body.substr(last_nl + 1);
  if (closing.size() < run || closing.find_first_not_of('`') != std::string_view::npos) return body;
  // The opening and closing lines are adjacent, so the fence is empty. The general length below
  // would be 0 minus 1 here and wrap to a huge unsigned value.
  if (last_nl == first_nl) return body.substr(first_nl + 1, 0);
  return body.substr(first_nl + 1, last_nl - first_nl - 1);
}

}  // namespace

// Removes the header, then a pane fence, then a container, and finally a first line that merely
// repeats the header's summary. With the summary "Build" and the body "Build\nall green" the
// result is "all green".
std::string display_body(std::string_view text) {
  auto [body, header] = strip_leading_header(text);
  body = strip_paired_envelope(strip_pane_fence(body));
  if (!header) return std::string(body);
  auto summary = header_summary(*header);
  if (!summary || summary->empty()) return std::string(body);
  auto rest = trim_start(body);
  // Leading white space is set aside for the comparison and put back in front of the result.
  auto lead = body.substr(0, body.size() - rest.size());
  if (rest.compare(0, summary->size(), *summary) != 0) return std::string(body);
  auto after = rest.substr(summary->size());
  std::size_t brk = after.rfind("\r\n", 0) == 0 ? 2 : (after.rfind('\n', 0) == 0 ? 1 : 0);
  // The summary must fill its whole line and be followed by more text. "Builds" after the summary
  // "Build" does not match, and a body that is only the summary is kept, so the display does not
  // end up empty.
  if (brk == 0 || after.size() == brk) return std::string(body);
  return std::string(lead) + std::string(after.substr(brk));
}

// Returns the sender named in the header only when the lookup has the same sender on record for
// that id. An unknown id, a missing lookup function or a different name all give no value.
std::optional<std::string> verified_sender(std::string_view text, const SenderLookup& lookup) {
  auto span = split_header_span(trim(first_line(trim_start(text))));
  if (!span) return std::nullopt;
  auto fields = header_fields(span->first);
  if (!fields) return std::nullopt;
  auto claimed = std::get<0>(*fields);
  // One leading "@" is dropped from the claimed and the recorded name, so the plain and the "@"
  // form of the same sender compare as equal.
  if (!claimed.empty() && claimed[0] == '@') claimed.remove_prefix(1);
  auto recorded = lookup ? lookup(std::get<1>(*fields)) : std::nullopt;
  if (!recorded) return std::nullopt;
  std::string_view rec = *recorded;
  if (!rec.empty() && rec[0] == '@') rec.remove_prefix(1);
  if (rec != claimed) return std::nullopt;
  return std::string(claimed);
}

}  // namespace jiv::mail_header
