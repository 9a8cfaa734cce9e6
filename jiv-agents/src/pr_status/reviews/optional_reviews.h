#pragma once
// What the optional review bots said on a pull request and how many of their
// review threads are still open, read through the umbrella program's GraphQL
// verb. Every failure gives the unknown form as a whole.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::pr_status::reviews {

/// Review thread pages read at most.
inline constexpr int kThreadPages = 50;

/// {"optional_reviews", "optional_reviews_unresolved", "optional_reviews_resolved_unchanged"}.
json_text::Json optional_reviews(const std::filesystem::path& repo, std::uint64_t pr);

/// {"optional_reviews": "unknown", both counts null}.
json_text::Json reviews_unknown();

/// `jiv do pr graphql-exec --purpose discretionary -- WORDS...` in `dir`: its
/// output when it exited 0 with something to say, bounded at 60 s.
std::optional<std::string> graphql_exec(const std::filesystem::path& dir, const std::vector<std::string>& words);

/// Whether a login (lower-cased, "[bot]" removed) holds one of the names.
bool reviewer_matches(std::string_view login, const std::vector<std::string>& names);

/// The login without a trailing "[bot]" in any letter case.
std::string strip_bot(std::string_view login);

}  // namespace jiv::pr_status::reviews
