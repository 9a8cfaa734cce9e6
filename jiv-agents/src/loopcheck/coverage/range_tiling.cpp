/*
 * Lays the reviewed ranges from the journal's attestations on the commits between the merge base
 * and the head, and works out what they leave open. The round counts come from the journal alone
 * and are set first, so they hold even when git fails. Two git calls then give the path, each
 * range becomes a span of indexes into it, and the spans mark commits as covered. The freshness
 * resolver is asked only if commits are still open, and gaps are read off last, so a carried head
 * closes them.
 */
#include "loopcheck/coverage/range_tiling.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/text/text.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/local_attestation.h"
#include "loopcheck/reads/bounded_run.h"
#include "review/freshness/freshness.h"

namespace jiv::loopcheck::coverage {

namespace jl = journal_lines;

namespace {

// A range as indexes into the path, both ends included. The empty flag marks a range whose base is
// its head: it covers nothing, but its head still counts as placed.
struct Tile {
  std::size_t first, last;  ///< last < first is the empty tile
  bool empty;
  std::string head;
};

// Accepted carries: every freshness but stale, and an interdiff only with no lines.
bool carry_accepted(const review_freshness::Freshness& f) {
  using K = review_freshness::Freshness::Kind;
  if (f.kind == K::stale) return false;
  // An interdiff with n=4 is refused even under a cap of 10; only n=0 passes.
  return f.kind != K::carried_interdiff || f.n == 0;
}

}  // namespace

// Shas are compared as whole strings, so a shortened sha in the journal matches nothing on the
// path. A null freshness_of turns carrying off.
RangeTiling compute_range_tiling(const std::string& git, const std::filesystem::path& dir, std::string_view base_ref,
                                 const ReviewJournal& journal, std::int64_t round_limit,
                                 const FreshnessOf* freshness_of) {
  RangeTiling t;
  // Clamped before the cast, since a negative count would wrap to a huge unsigned one.
  t.rounds_used = static_cast<std::uint64_t>(std::max<std::int64_t>(0, rounds_since_last_pass(journal, nullptr)));
  t.rounds_max = round_limit;
  // A limit of 0 or less counts as 1 here, while rounds_max keeps the number as given.
  t.rounds_exhausted = t.rounds_used >= static_cast<std::uint64_t>(std::max<std::int64_t>(round_limit, 1));

  const std::string& head = journal.head();
  auto mb = bounded_run::git_bounded(git, {"merge-base", head, std::string(base_ref)}, dir);
  if (!mb || mb->status != 0) return t;
  std::string merge_base(text::trim(bounded_run::lossy_text(mb->out)));
  if (merge_base.empty()) return t;
  // Oldest first and without the merge base itself, which is why ranges that start there need
  // their own case below.
  auto rl = bounded_run::git_bounded(git, {"rev-list", "--ancestry-path", "--reverse", merge_base + ".." + head}, dir);
  if (!rl || rl->status != 0) return t;
  std::vector<std::string> path;
  std::unordered_map<std::string, std::size_t> position;
  jl::for_each_line(rl->out, [&](std::string_view line) {
    std::string_view sha = text::trim(line);
    if (sha.empty()) return;
    // The index is taken before the push, so position[sha] is the place of that sha in path.
    position.emplace(std::string(sha), path.size());
    path.emplace_back(sha);
  });

  std::vector<Tile> tiles;
  const std::deque<AttestationLine>& chain = journal.attestations();
  for (const AttestationLine& ev : chain) {
    if (ev.head_sha.empty()) continue;
    std::string_view b = ev.reviewed_base_sha, h = ev.reviewed_head_sha;
    // An attestation without both ends is no range; it is skipped and not listed as dropped.
    if (b.empty() || h.empty()) continue;
    auto hp = position.find(std::string(h));
    if (b == merge_base) {
      if (hp != position.end()) {
        tiles.push_back({0, hp->second, false, std::string(h)});
      } else {
        t.dropped.emplace_back(h);
      }
      continue;
    }
    auto bp = position.find(std::string(b));
    if (bp != position.end() && hp != position.end() && hp->second >= bp->second) {
      // A git range leaves out its base, so the span starts one past it: on c1, c2, c3 the range
      // c1..c3 gives indexes 1 to 2.
      tiles.push_back({bp->second + 1, hp->second, hp->second == bp->second, std::string(h)});
    } else {
      t.dropped.emplace_back(h);
    }
  }

  std::vector<char> covered(path.size(), 0);
  for (const Tile& tile : tiles) {
    if (tile.empty) continue;
    for (std::size_t i = tile.first; i <= tile.last && i < covered.size(); ++i) covered[i] = 1;
  }
  // True for an empty path too: a head at the merge base has nothing left to cover.
  t.tiled = std::all_of(covered.begin(), covered.end(), [](char c) { return c != 0; });
  std::set<std::string> heads;
  for (const Tile& tile : tiles) heads.insert(tile.head);
  t.chain_heads.assign(heads.begin(), heads.end());

  if (freshness_of != nullptr && !t.tiled) {
    for (const AttestationLine& ev : chain) {
      std::string_view h = ev.head_sha;
      // Heads on the path were already judged by their ranges; only the others can be carried.
      if (h.empty() || position.contains(std::string(h))) continue;
      review_freshness::Freshness f = (*freshness_of)(h);
      if (!carry_accepted(f)) continue;
      // One accepted head stands for the whole path, so every commit is marked and no gap remains.
      // If that head was also dropped above, it stays in that list.
      std::fill(covered.begin(), covered.end(), 1);
      t.tiled = true;
      t.chain_heads.emplace_back(h);
      t.carried.emplace_back(std::string(h), f.as_label());
      break;
    }
  }

  for (std::size_t i = 0; i < covered.size();) {
    if (covered[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < covered.size() && covered[j + 1] == 0) ++j;
    // The start is the commit before the run, because git leaves it out. With only c1 of c1, c2,
    // c3 covered, i is 1 and j is 2, which gives c1..c3.
    t.gaps.emplace_back(i == 0 ? merge_base : path[i - 1], path[j]);
    i = j + 1;
  }
  return t;
}

RangeTiling compute_range_tiling(const std::string& git, const std::filesystem::path& dir, std::string_view base_ref,
                                 std::string_view journal_text, std::string_view branch, std::string_view head,
                                 std::int64_t round_limit, const FreshnessOf* freshness_of) {
  // The temporary journal lives until the call returns, which is enough because the result holds
  // its own strings.
  return compute_range_tiling(git, dir, base_ref, ReviewJournal(journal_text, branch, head), round_limit, freshness_of);
}

}  // namespace jiv::loopcheck::coverage
