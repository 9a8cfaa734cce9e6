#pragma once
// The selection and ordering rules the merge gates apply to what they read: a
// PR's file listing, the paths two change sets share, the ledger entries of a
// PR, an origin URL's segments and the order screenshots are listed in.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::merge_gates {

/// The trimmed, non-empty lines of a PR's file listing, in order.
std::vector<std::string> pr_file_lines(std::string_view listing);

/// A path ending in ".md" or under "docs/" (after trimming and one leading "./").
bool is_doc_path(std::string_view path);

/// The paths both lists change, documentation aside, compared exactly as
/// written, in ascending byte order, each once.
std::vector<std::string> overlaps(const std::vector<std::string>& a, const std::vector<std::string>& b);

/// The ledger entries, in order, whose "pr_number" is the JSON integer `pr`.
std::vector<json_text::Json> ledger_entries_of_pr(const std::vector<json_text::Json>& entries, std::uint64_t pr);

/// The non-empty segments of an origin URL between "/" and ":", after trimming,
/// dropping trailing "/" and one ".git".
std::vector<std::string> origin_segments(std::string_view url);

/// The entries in the order screenshots are listed: ascending byte order of
/// their file names, stable.
std::vector<std::filesystem::path> in_shot_order(std::vector<std::filesystem::path> entries);

}  // namespace jiv::merge_gates
