#pragma once
// Who wrote a user turn, told from its text alone: the operator's own words
// are the turn that is not mail, not another session's message, not a
// harness insertion; only that class carries the text.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::provenance {

/// The class of a user turn's text.
enum class TextClass {
  Operator,             ///< the operator typed it
  Mail,                 ///< framed as delivered mail (a header or release line, or a legacy tag)
  CrossSession,         ///< another session's message
  NoUserText,           ///< nothing left once the harness's reminder is removed
  ContinuationSummary,  ///< the summary a harness opens a continued session with
  BareCommand,          ///< a slash command or its local output, as the harness records it
};

/// A turn's class; `text` only for Operator: the turn trimmed, its first
/// `<system-reminder>` block removed, trimmed again.
struct Classified {
  TextClass kind = TextClass::NoUserText;
  std::optional<std::string> text;
};

Classified classify_text(std::string_view text);

}  // namespace jiv::provenance
