#pragma once
// SGR mouse reports (ESC [ < b ; x ; y M/m) arrive in the same byte stream as
// the keys. Each read is cut here before any key handling: the reports become
// mouse events, a report cut off at the end of a read waits for the next one,
// and every other byte goes on to the input scanner unchanged.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mux/wire/records.h"

namespace jiv::mouse {

/// One report: the event and whether shift was held.
using Report = std::pair<proto::MouseEvent, bool>;

/// What a report's parameter bytes come to.
struct Parsed {
  enum class Kind { Valid, Invalid, Unfinished } kind = Kind::Unfinished;
  Report report{};
  std::size_t length = 0;  ///< bytes after ESC [ < up to and including the final letter
};

/// Parses the bytes after ESC [ <.
Parsed parse_sgr(std::string_view after_intro);

/// The reports cut out of `carry` + `bytes`, with the other bytes appended to
/// `rest` in order; an unfinished report is left in `carry`.
void extract_mouse(std::string& carry, std::string_view bytes, std::vector<Report>& reports, std::string& rest);
/// The same for a read the caller gives up: one with no escape and nothing
/// carried or kept before it holds no report, and becomes `rest` without a copy
/// (a paste is megabytes of such reads).
void extract_mouse(std::string& carry, std::string&& bytes, std::vector<Report>& reports, std::string& rest);

}  // namespace jiv::mouse
