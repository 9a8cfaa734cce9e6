#pragma once
// The style check of only the lines a Markdown change added since a base
// revision, read from git's own diff forms and checked against git's counts.

#include <filesystem>
#include <iosfwd>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "backlog/style_check/style_check.h"

namespace jiv::backlog::style_check {

struct AddedLines {
  std::vector<Violation> violations;
  std::size_t added = 0;
  std::size_t changed = 0;
  std::vector<std::string> unread;
};

struct GitRun {
  std::string out, err;
};

/// Runs `argv` in `cwd`; on failure prints "style: {label} failed: {detail}" to
/// `err` and answers the exit code 2.
std::variant<GitRun, int> run_git(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                  std::string_view label, std::ostream& err);

/// The added line numbers of one file's zero-context diff.
std::set<std::size_t> parse_added_line_nums(std::string_view diff);

/// The violations of the lines added since `base` (in `files` when any are
/// named), or the exit code of a failure already printed to `err`.
std::variant<AddedLines, int> style_added_lines(const std::string& base, const std::vector<std::string>& files,
                                                std::ostream& err);

}  // namespace jiv::backlog::style_check
