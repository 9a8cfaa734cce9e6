#pragma once
// Recognising and writing mail framing in a text: the one-line header that opens
// mail delivered into a session, the release line of held mail, the legacy
// `<jiv_mail>` container, and the readers that take delivered mail apart again.
// Pure functions of their text arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace jiv::mail_header {

// ---- the header line and the release line ----

/// How a text is framed as mail.
enum class MailFraming { Header, LegacyTag, CrossSession, Bare };

/// "header", "legacy_tag", "cross_session" or "bare".
std::string_view framing_name(MailFraming framing);

/// In an already trimmed line: (inside of the backtick span, rest after it); the rest
/// is empty or starts with " ⏎ ".
std::optional<std::pair<std::string_view, std::string_view>> split_header_span(std::string_view line);

/// The inside of a span split on " · " into (sender, id, optional remainder); none
/// with fewer than two fields.
std::optional<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> header_fields(
    std::string_view inside);

/// True when the trimmed line is a delivered-mail header line.
bool is_header_line(std::string_view line);

/// The header line: a backtick, "@" and the sender (the sender alone when `plain`),
/// " · ", the id, " · " and the third field when there is one, a backtick. The
/// values are written as given: callers refuse unsafe ones first.
std::string render_header(bool plain, std::string_view sender, std::string_view id,
                          const std::optional<std::string>& third);

/// At most 12 words: the first 12 joined by single spaces when there are more,
/// else the text trimmed with its inner spacing kept.
std::string cut_words(std::string_view text);

/// The one-line summary of a body: the first sentence of its first line, backticks
/// as apostrophes, cut to 12 words; "(empty)" for a blank body.
std::string summary_of(std::string_view body);

/// The cut third field of a header-shaped line (backticks as apostrophes), when it has one.
std::optional<std::string> header_summary(std::string_view line);

/// The third field a header gets: none for a non-blank body, else the trimmed
/// subject when it is not blank, else the body's summary.
std::optional<std::string> header_third_field(const std::optional<std::string>& subject, std::string_view body);

/// (body, header): a leading header line split off at the first newline (the
/// header exactly as it stood, a carriage return included); a text without a
/// newline is never split.
std::pair<std::string_view, std::optional<std::string_view>> strip_leading_header(std::string_view text);

/// The message count of a release line ("{n} held messages · sent {range} · held {m}m").
std::optional<uint64_t> held_release_count(std::string_view line);

/// The framing of a text: an opening container, else a header or release first line.
MailFraming classify(std::string_view text);

/// The text's lines: split at newlines, a carriage return before a newline removed,
/// no empty line after a final newline.
std::vector<std::string_view> lines_of(std::string_view text);

// ---- legacy containers ----

/// A copy with only A-Z lowered, so positions in it match the input.
std::string ascii_lower(std::string_view text);

/// True when the text, lower-cased, starts with the lower-cased tag name and the
/// next character is the end, a tab, a newline, a carriage return, a space or ">".
bool opens_tag(std::string_view text, std::string_view tag);

/// The value of attribute `name` (lower case) in the text of one tag.
std::optional<std::string_view> attr_in(std::string_view tag, std::string_view name);

/// True when the text, ASCII lower-cased, holds "</jiv_mail>" or an opening "<jiv_mail" tag.
bool text_holds_legacy_tag(std::string_view text);

/// The attributes read from one opening tag; absent ones are none.
struct LegacyTag {
  std::optional<std::string> id, from, from_session, to;
};

/// Every opening tag of the text, in order of position.
std::vector<LegacyTag> legacy_tags(std::string_view text);

/// The first opening tag with an id through its first closing tag, cut from the text.
std::optional<std::string_view> paired_envelope_block(std::string_view text);

/// The inside of a container that wraps the whole (trimmed) text, else the text unchanged.
std::string_view strip_paired_envelope(std::string_view text);

/// (sender, relayed text) of a one-line relay tag.
std::optional<std::pair<std::string_view, std::string_view>> relay_parse_line(std::string_view line);

// ---- reading delivered mail ----

/// The id of the message a turn delivers: a leading legacy tag's id, else the
/// second field of a header first line.
std::optional<std::string> delivered_msg_id(std::string_view text);

/// Every message id the text carries: those of its lines first, then those of its
/// legacy tags (an empty tag id included); duplicates kept.
std::vector<std::string> ids_in_text(std::string_view text);

/// The body of a delivered text as a person should see it: without its header,
/// pane fence, wrapping container, and a first line that only repeats the summary.
std::string display_body(std::string_view text);

/// The sender recorded for a message id, or none.
using SenderLookup = std::function<std::optional<std::string>(std::string_view id)>;

/// The sender the header names, when the lookup records the same one for its id.
std::optional<std::string> verified_sender(std::string_view text, const SenderLookup& lookup);

}  // namespace jiv::mail_header
