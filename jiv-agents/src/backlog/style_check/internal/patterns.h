#pragma once
// The shared pieces of the style check: compiled-once patterns, the line split
// and the replace-every-match loop.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex_engine.h"

namespace jiv::backlog::style_check::internal {

/// A pattern compiled once; one that does not compile ends the process, naming
/// its group ("style regex", "condition regex").
regex::Regex compile_or_die(std::string_view pattern, std::string_view group, regex::Flags flags = regex::flag::none);

/// The text with "\r\n" read as "\n", split at each "\n"; a trailing newline
/// gives a last, empty line. A lone "\r" stays in its line.
std::vector<std::string> split_lines(std::string_view text);

/// `s` split at every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view s, char sep);

/// `text` with its leading Unicode white space removed.
std::string_view lstrip(std::string_view text);

/// Whether `re` matches anywhere in `s` (an engine failure reads as no match).
bool matches(const regex::Regex& re, std::string_view s);

/// The delimiter row of a pipe table, which both the masking and the rules test.
const regex::Regex& delimiter_row();

/// The first match of `re` in `text` at or after `start`; none on no match or an
/// engine failure (a text the engine cannot read holds no match).
std::optional<regex::Match> find(const regex::Regex& re, std::string_view text, std::size_t start = 0);

/// `text` with every non-overlapping match of `re`, left to right, replaced by
/// what `with` makes of it.
std::string replace_each(const regex::Regex& re, std::string_view text,
                         const std::function<std::string(const regex::Match&)>& with);

/// Every non-overlapping match of `re` in `text`.
std::vector<regex::Match> find_all(const regex::Regex& re, std::string_view text);

}  // namespace jiv::backlog::style_check::internal
