#pragma once
// Recognising mail framing in a text: the one-line header that opens mail
// delivered into a session, and the legacy `<jiv_mail>` container.

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

namespace jiv::mail_header {

/// In an already trimmed line: (inside of the backtick span, rest after it); the rest
/// is empty or starts with " ⏎ ".
std::optional<std::pair<std::string_view, std::string_view>> split_header_span(std::string_view line);

/// The inside of a span split on " · " into (sender, id, optional remainder); none
/// with fewer than two fields.
std::optional<std::tuple<std::string_view, std::string_view, std::optional<std::string_view>>> header_fields(
    std::string_view inside);

/// True when the trimmed line is a delivered-mail header line.
bool is_header_line(std::string_view line);

/// True when the text, ASCII lower-cased, holds "</jiv_mail>" or an opening "<jiv_mail" tag.
bool text_holds_legacy_tag(std::string_view text);

}  // namespace jiv::mail_header
