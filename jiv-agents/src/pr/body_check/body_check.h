#pragma once
// Checking a pull request body before it is used: the repository's own body
// check scripts run against the body, title and branch, then every ruling the
// body cites must exist. "The PR body is not a commit" until it passes.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::pr_body_check {

struct Args {
  std::optional<std::string> body_file;
  std::string title;
  std::optional<std::string> head;
  std::string base = "main";
  std::filesystem::path cwd;
};

/// git in `cwd` (labelled "pr-body-check", 60 s): the trimmed output, or the
/// trimmed error (the output when the error is empty), or the runner's text.
Result<std::string, std::string> git(const std::filesystem::path& cwd, const std::vector<std::string>& args);

/// The ref a base branch is compared against: a ref holding "/" or a commit id
/// (7 or more hex digits) as it is, anything else under "origin/".
std::string base_ref(std::string_view base);

/// "{title}\n{body}", or the body alone without a title.
std::string titled_body(std::string_view title, std::string_view body);

/// The `pr-body-check` verb: the words after it, the body from `in` for "-".
int run(std::span<const std::string> args, std::istream& in, std::ostream& out, std::ostream& err);
int run(std::span<const std::string> args);

}  // namespace jiv::pr_body_check
