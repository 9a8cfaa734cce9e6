#pragma once
// What the build-time table tools share: they read a shipped data file, check it
// with the area's own reader, and write a generated file the build compiles in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::codegen {

/// The whole file at `path`, or nothing when it cannot be read.
std::optional<std::string> read_source(const std::string& path);

/// A table tool's call: the data file, the file to generate and the data file's
/// text. A wrong call prints "usage: <tool> <arguments>" and sets `exit_code` to
/// 2; an unreadable data file prints "<file>: cannot read the <what>" and sets it to 1.
struct Inputs {
  std::string source, output, text;
  int exit_code = 0;
};
Inputs read_inputs(int argc, char** argv, std::string_view arguments, std::string_view what);

/// Writes `text` to `output` through a temporary beside it, so a failed build step
/// never leaves a half-written file for the next build to trust; prints the reason
/// and returns false on failure.
bool write_output(const std::string& output, std::string_view text);

/// The tab-separated cells of one line of a data file, empty cells kept; views into `line`.
std::vector<std::string_view> split_tabs(std::string_view line);

/// A C++ expression `std::string_view("…", n)` holding exactly `s`: anything but plain
/// printable text is a three-digit octal escape, which never runs into what follows.
std::string cpp_literal(std::string_view s);

}  // namespace jiv::codegen
