#pragma once
// Terminal escape sequences taken out of a text another program printed, so
// what is left reads as plain words (controls that remain still need
// `visible_controls` before they reach a screen).

#include <string>
#include <string_view>

namespace jiv::text {

/// The text without escape sequences: an ESC and everything after it up to
/// and including the first ASCII letter; an ESC with no letter after it takes the rest.
std::string strip_ansi(std::string_view text);

}  // namespace jiv::text
