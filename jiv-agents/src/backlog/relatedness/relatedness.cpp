/*
 * Scores pairs of JSON rows by shared words, domain and epic, and builds ranked or filtered lists
 * of rows. A row's text goes through tokens() into a sorted set, score() turns two such sets and
 * the rows' fields into a number with reasons, and the two ranked searches filter rows, score them
 * and pass the survivors to rank(). filing_candidates() does no scoring: it picks live rows by the
 * ids in a sidecar file and by change time. Helpers hand out pointers into the rows, so the rows
 * must stay in place while those are used.
 */
#include "backlog/relatedness/relatedness.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::backlog::relatedness {

namespace fs = std::filesystem;

namespace {

// A sidecar of every node's neighbours stays far below this.
constexpr std::size_t kSidecarCap = 64u << 20;

const std::string* str(const Json& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A missing or non-string status matches none of the values, so such a row passes the searches'
// status filters.
bool status_is(const Json& row, std::initializer_list<std::string_view> values) {
  const std::string* s = str(row, "status");
  if (!s) return false;
  for (std::string_view v : values)
    if (*s == v) return true;
  return false;
}

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

// Highest score first, then id in byte order; stable for what is still equal.
void rank(std::vector<Candidate>& out, std::size_t limit) {
  // Scores arrive rounded to 4 decimals, so two rows that differ only beyond that tie here and are
  // ordered by id. The cut to the limit comes after the sort, which keeps the best rows.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& x, const Candidate& y) {
    if (x.score > y.score) return true;
    if (x.score < y.score) return false;
    return x.id < y.id;
  });
  if (out.size() > limit) out.resize(limit);
}

// Any non-null completed_at closes a row, even false or an empty string. The string id is part of
// the test because filing_candidates() later dereferences str(r, "id") without checking it.
bool live(const Json& row) {
  if (!row.is_object()) return false;
  if (auto it = row.find("completed_at"); it != row.end() && !it->is_null()) return false;
  return !status_is(row, {"superseded", "deferred", "done"}) && str(row, "id");
}

// The sidecar's modification time in nanoseconds since the epoch.
std::optional<std::int64_t> mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// The transparent comparator lets tokens() look up a string_view without building a string.
const std::set<std::string, std::less<>>& stopwords() {
  static const std::set<std::string, std::less<>> words = {
      "the", "a",   "an",     "and",  "or",  "of",  "to",  "in",  "on",   "for",  "with",
      "is",  "are", "be",     "at",   "by",  "as",  "it",  "its", "this", "that", "from",
      "add", "fix", "update", "make", "use", "via", "not", "no",  "so"};
  return words;
}

TokenSet tokens(const Json& row) {
  std::string joined;
  for (const char* key : {"title", "slug", "details"})
    if (const std::string* s = str(row, key)) {
      if (!joined.empty()) joined += ' ';
      joined += *s;
    }
  // The full lower-case mapping: the one letter whose full mapping differs from
  // its simple one, capital I with a dot above, lowers to an i and a combining dot,
  // which then splits the word.
  std::string full;
  for (std::size_t at = 0;;) {
    std::size_t hit = joined.find("\u0130", at);
    full.append(joined, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    full += "i\u0307";
    // U+0130 takes two bytes in UTF-8, so the search resumes just after it.
    at = hit + 2;
  }
  const std::string lowered = text::unicode_lower(full);
  // The runs of [a-z0-9]+, left to right: every other byte, each byte of a
  // non-ASCII character included, ends a run.
  TokenSet out;
  const auto& stop = stopwords();
  std::size_t i = 0;
  while (i < lowered.size()) {
    auto run = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!run(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    // Within a run, digits sort below 'a', so the comparison with 'a' is true for letters alone.
    // "x86" sets the flag, "2024" does not.
    bool letter = false;
    while (j < lowered.size() && run(lowered[j])) letter = letter || lowered[j] >= 'a', ++j;
    std::string_view m(lowered.data() + i, j - i);
    if (m.size() >= 3 && letter && !stop.count(m)) out.emplace(m);
    i = j;
  }
  return out;
}

// The key name is part of the result, so a roadmap_id of E1 and a parent of E1 are different
// epics.
std::optional<std::string> epic_key(const Json& row) {
  for (const char* key : {"roadmap_id", "parent"})
    if (const std::string* s = str(row, key); s && !blank(*s)) return fmt::format("{}:{}", key, *s);
  return std::nullopt;
}

Score score(const Json& a, const Json& b, const TokenSet& ta, const TokenSet& tb, bool same_epic, double threshold) {
  double total = 0.0;
  std::vector<std::string> clauses;
  if (!ta.empty() && !tb.empty()) {
    std::vector<std::string_view> shared;
    // Needs both inputs sorted the same way, which TokenSet gives. The views point into the
    // strings of ta, so the set must outlive them.
    std::set_intersection(ta.begin(), ta.end(), tb.begin(), tb.end(), std::back_inserter(shared));
    if (!shared.empty()) {
      std::string first;
      for (std::size_t k = 0; k < shared.size() && k < 3; ++k) {
        if (k) first += ", ";
        first += shared[k];
      }
      clauses.push_back(fmt::format("{} shared terms ({})", shared.size(), first));
      // Sets of 3 and 3 tokens sharing 2 have a union of 3 + 3 - 2 = 4, giving 0.5.
      const std::size_t unioned = ta.size() + tb.size() - shared.size();
      total = static_cast<double>(shared.size()) / static_cast<double>(unioned);
    }
  }
  const std::string* da = str(a, "domain");
  const std::string* db = str(b, "domain");
  if (da && db && !da->empty() && *da == *db) {
    clauses.push_back(fmt::format("shared domain '{}'", *da));
    total += 0.1;
  }
  if (same_epic) {
    auto ka = epic_key(a), kb = epic_key(b);
    if (ka && kb && *ka == *kb) {
      clauses.push_back(fmt::format("same epic ({})", *ka));
      total += 0.25;
    }
  }
  // Tested before rounding, and equality passes: 1/3 survives a threshold of 0.3333 and then
  // rounds to 0.3333.
  if (threshold > total) return {};
  Score out;
  out.score = std::round(total * 10000.0) / 10000.0;
  for (std::size_t k = 0; k < clauses.size(); ++k) out.reason += (k ? "; " : "") + clauses[k];
  return out;
}

Score score_pair(const Json& a, const Json& b, bool same_epic) {
  return score(a, b, tokens(a), tokens(b), same_epic, 0.0);
}

// The values point into the given vector, which must outlive the map and must not be resized while
// it is in use.
std::map<std::string, const Json*> index_by_id(const std::vector<Json>& rows) {
  std::map<std::string, const Json*> out;
  for (const Json& r : rows)
    if (const std::string* id = str(r, "id")) out[*id] = &r;
  return out;
}

std::set<std::string> lineage_ids(const Json& subject, const std::map<std::string, const Json*>& ids) {
  std::set<std::string> out;
  const std::string* next = str(subject, "parent");
  while (next) {
    auto it = ids.find(*next);
    // The lookup comes before the insert, so a parent id with no row is not recorded. A failed
    // insert means the id was already visited, which ends a cycle.
    if (it == ids.end() || !out.insert(*next).second) break;
    next = str(*it->second, "parent");
  }
  return out;
}

std::vector<Candidate> similar_nodes(const Json& subject, const std::vector<Json>& rows, std::size_t limit,
                                     std::optional<double> threshold) {
  const double floor = threshold.value_or(0.3);
  const std::string* self = str(subject, "id");
  // The subject is tokenised once and the set reused for every row.
  const TokenSet mine = tokens(subject);
  const auto lineage = lineage_ids(subject, index_by_id(rows));
  std::vector<Candidate> out;
  for (const Json& row : rows) {
    const std::string* id = str(row, "id");
    if (!id || (self && *id == *self) || lineage.count(*id) || status_is(row, {"superseded"})) continue;
    Score s = score(subject, row, mine, tokens(row), false, floor);
    // A row below the floor comes back with score 0, which this test drops for any positive floor.
    // With a floor of 0, rows with nothing in common are kept too.
    if (s.score >= floor) out.push_back({*id, s.score, std::move(s.reason)});
  }
  rank(out, limit);
  return out;
}

std::vector<Candidate> epic_candidates(const Json& subject, const std::vector<Json>& rows, std::size_t limit,
                                       std::optional<double> threshold) {
  const double floor = threshold.value_or(0.15);
  const std::string* self = str(subject, "id");
  const TokenSet mine = tokens(subject);
  std::vector<Candidate> out;
  for (const Json& row : rows) {
    const std::string* type = str(row, "type");
    if (!type || *type != "epic") continue;
    const std::string* id = str(row, "id");
    if (!id || (self && *id == *self) || status_is(row, {"superseded", "deferred", "done"})) continue;
    Score s = score(subject, row, mine, tokens(row), true, floor);
    // Unlike similar_nodes(), a zero score is dropped even with a floor of 0. Ancestors are not
    // filtered out, so the subject's current parent epic can be listed.
    if (s.score > 0) out.push_back({*id, s.score, std::move(s.reason)});
  }
  rank(out, limit);
  return out;
}

Filing filing_candidates(const std::vector<Json>& rows, const fs::path& sidecar) {
  std::vector<Json> alive;
  for (const Json& r : rows)
    if (live(r)) alive.push_back(r);
  auto fallback = [&] { return Filing{alive, "fallback:all-live"}; };
  auto bytes = safe_read::read_regular(sidecar, kSidecarCap);
  if (!bytes || !text::valid_utf8(*bytes)) return fallback();
  auto doc = json_text::parse(*bytes);
  auto modified = mtime_ns(sidecar);
  if (!doc || !doc->is_object() || !modified) return fallback();
  std::set<std::string> named;
  // Each top-level key counts as an id whatever its value is; array members add theirs only when
  // they are objects with a string id.
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    named.insert(it.key());
    if (it->is_array())
      for (const Json& e : *it)
        if (const std::string* id = str(e, "id")) named.insert(*id);
  }
  const auto ids = index_by_id(alive);
  std::vector<Json> picked;
  std::set<std::string> added;
  // Only live rows are indexed, so a sidecar id that is closed or unknown is passed over.
  for (const std::string& id : named)
    if (auto it = ids.find(id); it != ids.end()) {
      picked.push_back(*it->second);
      added.insert(id);
    }
  for (const Json& r : alive) {
    if (added.count(*str(r, "id"))) continue;
    auto changed = r.find("touched_at");
    // created_at is consulted only when the touched_at key is absent. A null touched_at is
    // present, so that row is skipped here.
    if (changed == r.end()) changed = r.find("created_at");
    if (changed == r.end() || !changed->is_string()) continue;
    auto at = time_text::parse_rfc3339(changed->get_ref<const std::string&>());
    if (!at) continue;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    // Both sides are nanoseconds since the epoch. A change at exactly the sidecar's time does not
    // count as later.
    if (ns > *modified) picked.push_back(r);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const Json& x, const Json& y) { return *str(x, "id") < *str(y, "id"); });
  return {std::move(picked), "sidecar+since-groom"};
}

}  // namespace jiv::backlog::relatedness
