#pragma once
// The few top-level string members a reader needs from a small JSON object,
// read in one pass over the text without building the document. The pass is
// sure only of a plain shape (no \u escapes, no number with an exponent or past
// 18 digits, nesting within 64 levels, valid UTF-8); for anything else it says
// so, and the caller parses the text whole, so the answer is always the one the
// whole document gives.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace jiv::session_truth {

/// For each wanted key, the raw text of the string its last member of that name
/// holds (none when absent or not a string), as the whole document reads it.
/// Nothing when the text is not a JSON object of the plain shape, or a wanted
/// string holds an escape: the whole parse then decides.
bool pick_top_fields(std::string_view text, std::span<const std::string_view> keys,
                     std::span<std::optional<std::string_view>> out);

template <std::size_t N>
std::optional<std::array<std::optional<std::string_view>, N>> pick_top_fields(
    std::string_view text, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<std::string_view>, N> out{};
  if (!pick_top_fields(text, std::span<const std::string_view>(keys), std::span(out))) return std::nullopt;
  return out;
}

}  // namespace jiv::session_truth
