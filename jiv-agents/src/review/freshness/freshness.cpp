/*
 * Decides whether a review made at one commit still holds at another. FreshnessResolver::freshness
 * makes both commits local, reads their raw diffs, patches and changed paths through bounded git
 * runs, and hands the results to review_freshness, which decides from those facts alone. A failed
 * read travels as nullopt, and no carry is granted on a fact that is missing. Raw diff lines
 * answer whether the code changed at all; patch lines are compared only when they differ. The
 * resolver keeps its verdicts, commit lookups and head identity in caches, so repeated questions
 * cost no further git runs.
 */
#include "review/freshness/freshness.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/digest/sha256.h"
#include "base/text/text.h"
#include "loopcheck/reads/bounded_run.h"

namespace jiv::review_freshness {

std::string Freshness::as_label() const {
  switch (kind) {
    case Kind::fresh: return "fresh";
    case Kind::carried_base_sync: return "carried_base_sync";
    case Kind::carried_docs_only: return "carried_docs_only";
    case Kind::carried_subset: return "carried_subset";
    case Kind::carried_interdiff:
      return "carried_interdiff(n=" + std::to_string(n) + ", cap=" + std::to_string(cap) + ")";
    case Kind::stale: return "stale";
  }
  return "stale";
}

namespace {

// A patch this large is not worth parsing line by line; the other carries still apply.
constexpr std::size_t kPatchCap = std::size_t{8} << 20;

std::string_view trimmed(std::string_view s) { return text::trim(s); }

// Trims the right end only, because the first character of a patch line tells an addition, a
// removal and context apart. "+x  " becomes "+x", while " x" keeps its leading space.
std::string_view trailing_trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// Output lines split at "\n", a "\r" before it dropped; no empty last line after a final "\n".
std::vector<std::string_view> output_lines(std::string_view out) {
  // The views point into the caller's buffer, which must outlive them. "a\r\nb\r" gives "a" and
  // "b\r", since the last piece has no newline after it.
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    std::size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    out.remove_prefix(nl + 1);
  }
  return lines;
}

// One bounded git run's standard output, or none unless it exited 0.
std::optional<std::string> git_out(const std::string& git, const std::string& cwd, std::vector<std::string> args) {
  auto r = loopcheck::bounded_run::git_bounded(git, args, cwd);
  // The exit code has a meaning only after a normal exit, so a run ended by a signal is rejected
  // before the code is read.
  if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) return std::nullopt;
  return loopcheck::bounded_run::lossy_text(r->out);
}

// With three dots git compares the merge base with sha, so commits the base gained since the
// branch point stay out of the PR's diff.
std::string three_dot(std::string_view base, std::string_view sha) {
  return std::string(base) + "..." + std::string(sha);
}

// Compares the two trees directly, without a merge base, so files brought in by a base merge are
// listed too. review_freshness needs them to tell a base sync from a docs edit.
std::optional<std::vector<std::string>> changed_paths(const std::string& git, const std::string& cwd,
                                                      std::string_view reviewed, std::string_view head) {
  if (!is_commit_sha(reviewed) || !is_commit_sha(head)) return std::nullopt;
  // Without rename detection a move from src/a.c to docs/a.c lists both paths, so the code side of
  // the move stays visible.
  auto out = git_out(git, cwd, {"diff", "--name-only", "--no-renames", std::string(reviewed), std::string(head)});
  if (!out) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string_view l : output_lines(*out)) {
    std::string_view p = trimmed(l);
    if (!p.empty()) paths.emplace_back(p);
  }
  return paths;
}

}  // namespace

bool is_commit_sha(std::string_view sha) {
  // These are the lengths of full SHA-1 and SHA-256 ids in hex; short ids and names such as "HEAD"
  // fail here.
  if (sha.size() != 40 && sha.size() != 64) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_docs_path(std::string_view path) {
  std::string_view p = trimmed(path);
  if (p.starts_with("./")) p.remove_prefix(2);
  return !p.empty() && (p.ends_with(".md") || p.starts_with("docs/"));
}

std::string raw_diff_line_path(std::string_view line) {
  std::size_t tab = line.find('\t');
  // The empty result is no docs path, which makes pr_code_diff_identity keep the line.
  if (tab == std::string_view::npos) return {};
  std::string_view rest = line.substr(tab + 1);
  return std::string(trimmed(rest.substr(0, rest.find('\t'))));
}

std::optional<CodeDiffIdentity> pr_code_diff_identity(const std::string& git, const std::string& cwd,
                                                      std::string_view base, std::string_view sha) {
  if (!is_commit_sha(sha)) return std::nullopt;
  // Full blob ids make two raw lines equal only when modes, blobs, status and path all agree;
  // shortened ids could change length as the repository grows.
  auto out = git_out(git, cwd, {"diff", "--raw", "--no-abbrev", "--no-renames", three_dot(base, sha)});
  if (!out) return std::nullopt;
  std::vector<std::string> all;
  for (std::string_view l : output_lines(*out)) {
    std::string_view t = trailing_trimmed(l);
    if (!t.empty()) all.emplace_back(t);
  }
  // Tested before docs lines are filtered out: no diff at all gives no identity, while a docs-only
  // PR gets one with no lines and the digest of empty input.
  if (all.empty()) return std::nullopt;
  CodeDiffIdentity id;
  for (auto& l : all) {
    // A line whose path cannot be read stays: dropping it could hide a code change.
    if (!is_docs_path(raw_diff_line_path(l))) id.lines.push_back(std::move(l));
  }
  std::sort(id.lines.begin(), id.lines.end());
  std::string fed;
  // The newline after each entry keeps boundaries in the digest, so {"ab"} and {"a", "b"} feed
  // different bytes.
  for (const auto& l : id.lines) {
    fed += l;
    fed += '\n';
  }
  id.digest = digest::hex(digest::blake3(fed));
  return id;
}

std::optional<std::vector<std::string>> code_patch_lines(const std::string& git, const std::string& cwd,
                                                         std::string_view base, std::string_view sha) {
  if (!is_commit_sha(sha)) return std::nullopt;
  auto r = loopcheck::bounded_run::git_bounded(
      git, {"diff", "--no-color", "--no-ext-diff", "--no-renames", three_dot(base, sha)}, cwd);
  // The cap is measured on the raw bytes before they are converted or split; exactly 8 MiB still
  // passes.
  if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0 || r->out.size() > kPatchCap) return std::nullopt;
  const std::string out = loopcheck::bounded_run::lossy_text(r->out);
  std::vector<std::string> kept;
  bool docs_file = false;
  constexpr std::string_view kHeader = "diff --git a/";
  for (std::string_view line : output_lines(out)) {
    // Content lines begin with "+", "-" or a space, so text inside a file cannot pass for this
    // header. "diff --git a/docs/x.txt b/docs/x.txt" yields "docs/x.txt", and docs_file then holds
    // until the next header.
    if (line.size() >= 13 && line.starts_with(kHeader)) {
      std::string_view p = line.substr(kHeader.size());
      p = p.substr(0, p.find(" b/"));
      while (!p.empty() && p.front() == '"') p.remove_prefix(1);
      while (!p.empty() && p.back() == '"') p.remove_suffix(1);
      docs_file = is_docs_path(p);
      continue;
    }
    if (line.empty() || docs_file) continue;
    // Blob ids and hunk positions change when the base edits another part of the same file, so
    // keeping them would count differences the PR did not make.
    if (line.starts_with("index ") || line.starts_with("---") || line.starts_with("+++") || line.starts_with("@@"))
      continue;
    kept.emplace_back(trailing_trimmed(line));
  }
  return kept;
}

std::optional<std::uint64_t> interdiff_lines_between(const std::string& git, const std::string& cwd,
                                                     std::string_view base, std::string_view reviewed,
                                                     std::string_view head) {
  auto a = code_patch_lines(git, cwd, base, reviewed);
  if (!a) return std::nullopt;
  auto b = code_patch_lines(git, cwd, base, head);
  if (!b) return std::nullopt;
  // The keys are views into a and b. For {x, x, y} against {x, z} the counts end at x 1, y 1 and z
  // -1, so n is 3; an edited line thus counts twice, as its old and its new text.
  std::unordered_map<std::string_view, std::int64_t> tally;
  for (const auto& l : *a) ++tally[l];
  for (const auto& l : *b) --tally[l];
  std::uint64_t n = 0;
  for (const auto& [_, c] : tally) n += static_cast<std::uint64_t>(c < 0 ? -c : c);
  return n;
}

Freshness review_freshness(std::string_view reviewed, std::string_view head, const FreshnessFacts& f) {
  using K = Freshness::Kind;
  if (reviewed.empty() || head.empty()) return Freshness::stale();
  if (reviewed == head) return Freshness::fresh();
  if (!f.reviewed || !f.head) return Freshness::stale();
  if (f.reviewed->digest == f.head->digest) {
    // Equal digests show that the code diff held, but not which kind of carry applies.
    if (!f.changed_paths) return Freshness::stale();
    if (f.changed_paths->empty()) return {K::carried_base_sync};
    for (const auto& p : *f.changed_paths) {
      // The PR's code diff is the same, so a code path that differs between the commits came from
      // the base.
      if (!is_docs_path(p)) return {K::carried_base_sync};
    }
    return {K::carried_docs_only};
  }
  // An empty head list would pass the subset test below without comparing anything, so it has to
  // be turned away first.
  if (f.reviewed->lines.empty() || f.head->lines.empty()) return Freshness::stale();
  if (f.head->lines.size() < f.reviewed->lines.size()) {
    const std::unordered_set<std::string_view> seen(f.reviewed->lines.begin(), f.reviewed->lines.end());
    bool subset = true;
    // Raw lines carry blob ids: a file edited again has a line that is not in seen, and only
    // untouched leftovers pass.
    for (const auto& l : f.head->lines) subset = subset && seen.contains(l);
    if (subset) return {K::carried_subset};
  }
  // The limit is exclusive: 7 lines carry under a cap of 8 but not under 7, and a cap of 0 turns
  // this carry off.
  if (f.interdiff && f.cap != 0 && *f.interdiff < f.cap) return {K::carried_interdiff, *f.interdiff, f.cap};
  return Freshness::stale();
}

FreshnessResolver::FreshnessResolver(std::string git, std::string cwd, std::string_view base, std::string head,
                                     std::int64_t cap)
    : git_(std::move(git)), cwd_(std::move(cwd)), head_(std::move(head)),
      cap_(cap > 0 ? static_cast<std::uint64_t>(cap) : 0) {
  std::string_view b = trimmed(base);
  if (b.empty()) {
    base_ = "origin/main";
  } else if (b.starts_with("origin/")) {
    base_ = std::string(b);
  } else {
    base_ = "origin/" + std::string(b);
  }
}

bool FreshnessResolver::ensure_local(std::string_view sha) const {
  if (sha.empty()) return false;
  // Failures are remembered as well, so a missing commit is neither fetched nor reported again by
  // this resolver.
  if (auto it = local_.find(sha); it != local_.end()) return it->second;
  bool here = false;
  // Shas come from journal lines and PR data: only a plain commit id may reach a
  // git argument, so a text such as "--output=FILE" is never read as an option.
  if (is_commit_sha(sha)) {
    // The suffix makes git resolve the id to a commit, so the id of a blob or tree fails the
    // probe.
    const std::string probe = std::string(sha) + "^{commit}";
    here = git_out(git_, cwd_, {"cat-file", "-e", probe}).has_value();
    if (!here && git_out(git_, cwd_, {"fetch", "--quiet", "--no-tags", "origin", "--", std::string(sha)}))
      here = git_out(git_, cwd_, {"cat-file", "-e", probe}).has_value();
  }
  if (!here) {
    std::fprintf(stderr, "freshness: commit %s is not in the local object store and fetch failed\n",
                 std::string(sha.substr(0, 9)).c_str());
    unfetched_.emplace(sha);
  }
  local_.emplace(std::string(sha), here);
  return here;
}

Freshness FreshnessResolver::freshness(std::string_view reviewed) const {
  if (reviewed.empty()) return Freshness::stale();
  if (reviewed == head_) return Freshness::fresh();
  if (auto it = verdicts_.find(reviewed); it != verdicts_.end()) return it->second;
  // The result is not needed here: a commit that stays missing makes its identity read fail, which
  // ends in stale.
  ensure_local(reviewed);
  ensure_local(head_);
  FreshnessFacts facts;
  facts.cap = cap_;
  facts.reviewed = pr_code_diff_identity(git_, cwd_, base_, reviewed);
  // The flag is separate from the optional because a failed read also leaves nullopt, and would
  // otherwise be repeated for every reviewed commit.
  if (!head_identity_done_) {
    head_identity_ = pr_code_diff_identity(git_, cwd_, base_, head_);
    head_identity_done_ = true;
  }
  facts.head = head_identity_;
  // Two full patches are read here, so this is skipped where the decision could not use the count.
  if (facts.reviewed && facts.head && facts.reviewed->digest != facts.head->digest && !facts.reviewed->lines.empty() &&
      !facts.head->lines.empty())
    facts.interdiff = interdiff_lines_between(git_, cwd_, base_, reviewed, head_);
  facts.changed_paths = changed_paths(git_, cwd_, reviewed, head_);
  Freshness v = review_freshness(reviewed, head_, facts);
  // Stale verdicts are kept too, even those from a failed git run; asking again takes a new
  // resolver. The const methods write these caches without a lock, so callers must not share one
  // resolver across threads unguarded.
  verdicts_.emplace(std::string(reviewed), v);
  return v;
}

Freshness exact_head_freshness(std::string_view reviewed, std::string_view head) {
  return !reviewed.empty() && reviewed == head ? Freshness::fresh() : Freshness::stale();
}

}  // namespace jiv::review_freshness
