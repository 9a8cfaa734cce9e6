#pragma once
// What the build-time table tools share: they read a shipped data file, check it
// with the area's own reader, and write a generated file the build compiles in.

#include <optional>
#include <string>
#include <string_view>

namespace jiv::codegen {

/// The whole file at `path`, or nothing when it cannot be read.
std::optional<std::string> read_source(const std::string& path);

/// Writes `text` to `output` through a temporary beside it, so a failed build step
/// never leaves a half-written file for the next build to trust; prints the reason
/// and returns false on failure.
bool write_output(const std::string& output, std::string_view text);

/// A C++ expression `std::string_view("…", n)` holding exactly `s`: anything but plain
/// printable text is a three-digit octal escape, which never runs into what follows.
std::string cpp_literal(std::string_view s);

}  // namespace jiv::codegen
