#pragma once
// How the end of a session speaks: one line to standard error, written in one
// piece (its standard output may be a hook's answer), and the lines of a
// child's or a file's text.

#include <string_view>
#include <vector>

namespace jiv::finalize {

/// Writes `line` and a newline to standard error in one write.
void say(std::string_view line);

/// The lines of `text` split at "\n", the last one kept without a newline after it.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace jiv::finalize
