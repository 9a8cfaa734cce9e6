#pragma once
// `pr-create`: the duplicate scan of the open pull requests, the owners gate of
// the body, then `gh pr create` for the checked-out branch.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::pr_create {

struct Args {
  std::string title;
  std::string body_file;
  std::string base = "main";
  std::vector<std::int64_t> not_duplicate;
  std::filesystem::path cwd = ".";
  bool check_only = false;
};

/// One open pull request of the scan.
struct OpenPr {
  std::string title;
  std::string branch;
  std::string author;
  std::int64_t number = 0;
};

/// The lower-cased words of a title of three bytes or more, repeats kept,
/// after a conventional prefix ending in ": " within the first 40 bytes.
std::vector<std::string> subject_tokens(std::string_view title);

/// Whether two titles' tokens overlap enough to look like one piece of work:
/// two or more of this title's tokens shared, covering half the shorter list.
bool similar(const std::vector<std::string>& mine, const std::vector<std::string>& theirs);

/// The string "filename" of each file-listing row.
std::vector<std::string> pr_files(const json_text::Json& rows);

/// This branch's changed files, in order, that the other pull request touches too.
std::vector<std::string> find_duplicate(const std::vector<std::string>& changed, const std::vector<std::string>& theirs);

/// The programs the verb starts and the bound of `gh pr create`.
struct Tools {
  std::string gh = "gh";
  std::string git = "git";
  std::uint64_t create_limit_secs = 300;
};

int run(const std::vector<std::string>& words, const Tools& tools, std::ostream& out, std::ostream& err);

/// The verb on the words after it.
int run_pr_create_verb(const std::vector<std::string>& words);

}  // namespace jiv::pr_create
