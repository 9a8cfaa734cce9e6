#pragma once
// The edit integrity check: after an edit, reports a file that no longer parses,
// a last line without its newline, an emptied file, fewer tests than before, and
// removed top-level Python definitions that other files still name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::edit_integrity {

/// The parsed command line.
struct Parsed {
  std::string base = "HEAD";
  std::optional<std::filesystem::path> before;
  std::vector<std::string> paths;
};

/// The `edit-integrity` hook verb: prints findings; 0, 1 (a parse failure or a
/// removed definition) or 2 (usage).
int run(const std::vector<std::string>& args);

/// The findings for one path.
std::vector<std::string> check_one(const std::string& path, const std::string& base,
                                   const std::optional<std::filesystem::path>& before);

/// The first line of the parser's complaint about `text`, or none.
std::optional<std::string> first_parse_failure(const std::string& text, std::string_view ext,
                                               const std::optional<std::filesystem::path>& path);

/// The first non-blank line, trimmed; "parse failed" when there is none.
std::string first_line(std::string_view text);

/// Python test functions in a text.
size_t count_py_tests(std::string_view text);
/// Rust test attributes in a text.
size_t count_rs_tests(std::string_view text);

}  // namespace jiv::edit_integrity
