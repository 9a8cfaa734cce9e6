#pragma once
// The relatedness of backlog nodes, from the words of their text, their domain
// and the epic they sit under, and the three searches that rank rows by it. Node
// rows are taken in their JSON object form; a key counts only when it holds a
// string. Nothing here writes.

#include <cstddef>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::relatedness {

using Json = json_text::Json;
/// The distinct tokens of one node, in ascending byte order.
using TokenSet = std::set<std::string>;

/// A score rounded to 4 decimals (0 to 1.35) and its reason clauses joined by "; ".
struct Score {
  double score = 0.0;
  std::string reason;
  bool operator==(const Score&) const = default;
};

/// One ranked row.
struct Candidate {
  std::string id;
  double score = 0.0;
  std::string reason;
  bool operator==(const Candidate&) const = default;
};

/// The rows a new idea is compared against, and how they were chosen:
/// "sidecar+since-groom" or "fallback:all-live".
struct Filing {
  std::vector<Json> candidates;
  std::string mode;
};

/// The 31 words never taken as tokens.
const std::set<std::string, std::less<>>& stopwords();

/// The tokens of `title`, `slug` and `details` (joined by single spaces): runs of
/// 3 or more of a-z and 0-9 in the Unicode-lower-cased text, not all digits, not stopwords.
TokenSet tokens(const Json& row);

/// "roadmap_id:{v}" when `roadmap_id` is not blank, else "parent:{v}" when
/// `parent` is not blank, else nothing (the value as stored, untrimmed).
std::optional<std::string> epic_key(const Json& row);

/// Shared words (Jaccard) + 0.1 for the same non-empty domain + 0.25 for the same
/// epic key when `same_epic`; below `threshold` (unrounded) the zero score.
Score score(const Json& a, const Json& b, const TokenSet& ta, const TokenSet& tb, bool same_epic, double threshold);

/// `score` tokenising both rows, with threshold 0.
Score score_pair(const Json& a, const Json& b, bool same_epic);

/// The rows with a string `id` by id; a later row replaces an earlier one.
std::map<std::string, const Json*> index_by_id(const std::vector<Json>& rows);

/// The subject's ancestors through `parent`, as far as `ids` reaches, stopping at a cycle.
std::set<std::string> lineage_ids(const Json& subject, const std::map<std::string, const Json*>& ids);

/// Rows like the subject, leaving out the subject's id, its lineage and
/// superseded rows: score at least `threshold` (0.3), highest first, then id.
std::vector<Candidate> similar_nodes(const Json& subject, const std::vector<Json>& rows,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                     std::optional<double> threshold = std::nullopt);

/// Open epics (`type` "epic", not superseded, deferred or done) the subject could
/// sit under, with the epic bonus: a non-zero score at `threshold` (0.15) or more.
std::vector<Candidate> epic_candidates(const Json& subject, const std::vector<Json>& rows,
                                       std::size_t limit = std::numeric_limits<std::size_t>::max(),
                                       std::optional<double> threshold = std::nullopt);

/// The live rows a new idea is compared against: with a usable sidecar, the rows
/// it names plus those changed since it was written, by id; else every live row.
Filing filing_candidates(const std::vector<Json>& rows, const std::filesystem::path& sidecar);

}  // namespace jiv::backlog::relatedness
