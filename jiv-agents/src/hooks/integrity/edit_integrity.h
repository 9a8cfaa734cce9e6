#pragma once
// The edit integrity check: after an edit, reports a file that no longer parses,
// a last line without its newline, an emptied file, fewer tests than before, and
// removed top-level Python definitions that other files still name.

#include <cstdint>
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

/// What the outside checkers (python3, bash) may spend on one text.
struct CheckerLimits {
  uint64_t timeout_secs = 30;                  ///< a hung checker must not hold the agent's hook
  uint64_t address_space = uint64_t{1} << 30;  ///< bytes; a huge file must not take gigabytes
};

/// How one parse check ended.
struct ParseVerdict {
  enum class Kind {
    parses,     ///< the text parses, or there is no checker for it
    fails,      ///< the checker refused the text; `line` is its first complaint
    unchecked,  ///< the checker ran out of time or memory; `line` says which
  };
  Kind kind = Kind::parses;
  std::string line;
};

/// The `edit-integrity` hook verb: prints findings; 0, 1 (a parse failure or a
/// removed definition) or 2 (usage).
int run(const std::vector<std::string>& args);

/// The findings for one path.
std::vector<std::string> check_one(const std::string& path, const std::string& base,
                                   const std::optional<std::filesystem::path>& before,
                                   const CheckerLimits& limits = {});

/// The parser's or checker's verdict on `text` (the file at `path` when given).
ParseVerdict check_parse(const std::string& text, std::string_view ext,
                         const std::optional<std::filesystem::path>& path, const CheckerLimits& limits = {});

/// The first line of the parser's complaint about `text`, or none (also when it
/// could not be checked).
std::optional<std::string> first_parse_failure(const std::string& text, std::string_view ext,
                                               const std::optional<std::filesystem::path>& path);

/// The first non-blank line, trimmed; "parse failed" when there is none.
std::string first_line(std::string_view text);

/// Python test functions in a text.
size_t count_py_tests(std::string_view text);
/// Rust test attributes in a text.
size_t count_rs_tests(std::string_view text);

}  // namespace jiv::edit_integrity
