#pragma once
// The one failure value of every GitHub read the backlog makes: the text, a
// kind word from a small closed set and the sentence that tells the user the
// fix. Only "availability" is worth waiting for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jiv::backlog::merge_state {

struct PrReadError {
  std::string message;
  /// "availability", "routing_refusal", "authentication", "repository_context",
  /// "not_found", "evidence_incomplete", "malformed" or "reader_error".
  std::string kind;
  /// A fix that overrides the kind's own; the readers here leave it empty.
  std::optional<std::string> remedy;

  /// An empty kind is classified from the message.
  static PrReadError make(std::string message, std::string_view kind = {});
  /// The kind of a failure text by the first of an ordered table of tests.
  static std::string classify(std::string_view text);
  /// The one-sentence fix of this error about pull request `pr` (of `repo`).
  static std::string remedy_for(const PrReadError& e, std::int64_t pr, const std::optional<std::string>& repo);
};

inline constexpr std::string_view kAvailability = "availability";

}  // namespace jiv::backlog::merge_state
