#pragma once
// The plan surface check. It reports and never refuses by exit status: every
// finding is one tab-separated line on standard output (E an error, W a
// warning, X a reader in another language tree that no answerer names, O a
// receipt, U a block that could not be checked), and the status is 0 whenever
// the arguments parse.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace jiv::surface_check {

using Json = nlohmann::ordered_json;

/// The verb: the words after `surface-check` (a leading `surface-check` is skipped); 0 after a run or help, 2 on a usage error.
int run_surface_check(const std::vector<std::string>& args);

/// The whole stdout text of a check of `plan` (exactly what the verb prints).
std::string check(const std::string& plan, const std::optional<std::string>& repo,
                  const std::optional<std::string>& base);

/// The lines strictly between the first two lines beginning with "---", joined with "\n"; none with fewer than two.
std::optional<std::string> frontmatter(std::string_view text);

/// A front-matter value in its fixed textual form (None, True, 3.0, [..], {..}); null for an absent value.
std::string py_str(const Json* value);
std::string py_str(const Json& value);

/// A string by `py_repr_str`, anything else by `py_str`.
std::string py_repr(const Json& value);

/// A text quoted as a literal: backslash, newline and tab escaped, then single quotes unless only double ones fit.
std::string py_repr_str(std::string_view text);

/// The ordered rules over the parsed front matter; appends lines and answers whether the walk may run.
bool shape_check(const Json& front, std::string& out);

/// The language trees the walk knows.
struct Lang {
  /// The tree of a path by the text after its last ".": "go", "python", "rust", "shell", "ts", or none.
  static std::optional<std::string> of_path(std::string_view path);
};

/// True for a path the walk ignores as test code.
bool is_test_path(std::string_view path);

/// True when a name is distinctive enough to search the repository for.
bool keeps_symbol(std::string_view name);

/// The git the walk runs: the first `git` file on PATH, else the bare name.
std::string git_bin_for_walk();

/// Trimmed stdout of git with `args` in `dir` (else the current directory) when it exits 0; none otherwise.
std::optional<std::string> git_output(const std::vector<std::string>& args, const std::optional<std::string>& dir);

/// Appends one W line per answerer that named no symbol.
void warn_no_symbol(const std::vector<std::string>& ats, std::string& out);

/// Appends the walk's receipt: the base, the symbols, the readers by tree and the unlisted count.
void emit_receipt(std::string_view base, std::size_t symbols, const std::vector<std::pair<std::string, std::size_t>>& trees,
                  std::size_t unlisted, std::string& out);

/// Walks each changed answerer's symbols through every language tree at the merge base, appending W, X and O lines.
void cross_language_walk(const std::string& plan, const std::optional<std::string>& repo,
                         const std::optional<std::string>& base, std::string& out);

}  // namespace jiv::surface_check
