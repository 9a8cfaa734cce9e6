/*
 * Decides whether local state should hold back the merge of a PR's head branch, and returns the
 * answer as one JSON object. review_activity consults the review claim on the branch first; a
 * corrupted, live or suspect claim answers at once and the worktree is not probed. Otherwise
 * worktree_probe finds a worktree on the branch, reports the manifest bound to it, then looks for
 * uncommitted changes and for a differing head. A git read that fails becomes a blocker itself, so
 * failure does not pass for an all clear.
 */
#include "pr_status/reviews/review_activity.h"

#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "merge/grants/bound_manifest.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_status::reviews {

using json_text::Json;

namespace {

// Each git read of the probe; one that does not answer in time is one that failed.
constexpr std::uint64_t kGitSecs = 10;

// Trims before cutting, so leading blank lines do not yield an empty result, and again after, to
// drop a carriage return left at the cut. "\nfatal: x\r\nhint" gives "fatal: x"; blank stderr
// gives the fallback.
std::string first_line(const std::string& err, const char* fallback) {
  std::string t(text::trim(text::utf8_lossy(err), text::Blanks::Unicode));
  if (auto nl = t.find('\n'); nl != std::string::npos) t.resize(nl);
  t = std::string(text::trim(t, text::Blanks::Unicode));
  return t.empty() ? fallback : t;
}

Json hold_json(const std::optional<claims::ClaimRecord>& record) {
  return record ? Json(claims::to_json(*record)) : Json(nullptr);
}

}  // namespace

// The nulls mean "not known", which differs from a dirty of false. worktree_probe starts from this
// same object, so its early returns leave unknown keys null rather than missing.
Json not_reached(const std::string& note) {
  Json w = Json::object();
  w["probed"] = false;
  w["path"] = nullptr;
  w["dirty"] = nullptr;
  w["head"] = nullptr;
  w["note"] = note;
  return w;
}

WorktreeProbe worktree_probe(const std::filesystem::path& repo, const std::string& branch, const std::string& head) {
  WorktreeProbe out{std::nullopt, "", not_reached("")};
  Json& w = out.worktree;
  bounded_cmd::Command list("git", {"worktree", "list", "--porcelain"});
  list.cwd = repo;
  auto listed = bounded_cmd::output_with_timeout(std::move(list), kGitSecs);
  // No result and a timeout are treated alike, since neither says whether a worktree exists.
  // probed is still false here.
  if (!listed || listed->timed_out) {
    w["note"] = "git worktree list could not run";
    out.blocker = "worktree_probe_failed";
    out.detail = "worktree probe could not run: git worktree list could not run; refusing to assume nothing is in flight";
    return out;
  }
  if (!listed->success()) {
    const std::string line = first_line(listed->err, "git worktree list failed");
    w["note"] = line;
    out.blocker = "worktree_probe_failed";
    out.detail = fmt::format("worktree probe could not run: {}; refusing to assume nothing is in flight", line);
    return out;
  }
  // The listing was read, so finding no worktree is now a real answer. The git status failures
  // further down set this back to false.
  w["probed"] = true;
  std::optional<merge_grant::WorktreeEntry> match;
  for (auto& e : merge_grant::parse_worktree_list(text::utf8_lossy(listed->out))) {
    std::error_code ec;
    // Git goes on listing a worktree whose directory was deleted by hand, so the directory must
    // exist too. The error_code overload makes a path that cannot be examined count as absent
    // instead of throwing.
    if (e.branch == branch && std::filesystem::is_directory(e.path, ec)) {
      match = std::move(e);
      break;
    }
  }
  if (!match) {
    w["note"] = "no local worktree on this branch";
    return out;
  }
  w["path"] = match->path;
  const std::string wt_head = match->head.value_or("");
  w["head"] = wt_head;
  // These manifest values are only reported; none of them sets a blocker. A value the manifest
  // does not carry stays null, so an approval of false can be told from one not stated.
  Json manifest_path = nullptr, session = nullptr, approved = nullptr, source = nullptr;
  std::string note = "matched worktree; no readable target manifest";
  auto bound = merge_grant::read_bound_manifest(match->path);
  if (bound.kind == merge_grant::ManifestRead::Kind::found) {
    manifest_path = text::utf8_lossy(bound.manifest.path.string());
    if (bound.manifest.harness_session_id) session = *bound.manifest.harness_session_id;
    note = bound.manifest.live ? "live target manifest" : "newest archived target manifest";
    if (bound.manifest.auto_merge_approved) approved = *bound.manifest.auto_merge_approved;
    if (bound.manifest.auto_merge_source) source = *bound.manifest.auto_merge_source;
  } else if (bound.kind == merge_grant::ManifestRead::Kind::unreadable) {
    note = "bound target manifest unreadable: " + bound.error;
  }
  w["manifest_path"] = manifest_path;
  w["harness_session_id"] = session;
  w["authority_note"] = note;
  w["auto_merge_approved"] = approved;
  w["auto_merge_source"] = source;

  bounded_cmd::Command status("git", {"-C", match->path, "status", "--porcelain", "--untracked-files=no"});
  status.cwd = repo;
  auto st = bounded_cmd::output_with_timeout(std::move(status), kGitSecs);
  if (!st || st->timed_out) {
    w["probed"] = false;
    w["note"] = "git status could not run";
    out.blocker = "worktree_probe_failed";
    out.detail = "worktree probe could not run: git status could not run";
    return out;
  }
  if (!st->success()) {
    w["probed"] = false;
    const std::string line = first_line(st->err, "git status failed");
    w["note"] = line;
    out.blocker = "worktree_probe_failed";
    out.detail = fmt::format("worktree probe could not read {}: {}", match->path, line);
    return out;
  }
  // Porcelain status prints a line per changed file and nothing for an unchanged tree, so any text
  // left after trimming means changes.
  const bool dirty = !text::trim(text::utf8_lossy(st->out), text::Blanks::Unicode).empty();
  w["dirty"] = dirty;
  if (dirty) {
    out.blocker = "worktree_dirty";
    out.detail = fmt::format("{} carries uncommitted changes to tracked files; merging would ship the code without them",
                             match->path);
    return out;
  }
  // An unknown commit on either side skips the comparison. The dirty check has already returned,
  // so a worktree that is both dirty and at another commit is reported as dirty.
  if (!wt_head.empty() && !head.empty() && wt_head != head) {
    out.blocker = "worktree_head_mismatch";
    out.detail = fmt::format("{} is at {} but the PR would merge {}; the local branch is not what this merge lands",
                             match->path, wt_head, head);
  }
  return out;
}

Json review_activity(const std::filesystem::path& repo, const std::string& branch, const std::string& head) {
  Json out = Json::object();
  out["blocker"] = "";
  out["detail"] = "";
  out["hold"] = nullptr;
  if (branch.empty()) {
    out["worktree"] = not_reached("no head branch on the PR read");
    return out;
  }
  const std::string key = "review:branch:" + branch;
  auto [state, record] = claims::status(key, std::nullopt);
  using claims::ClaimState;
  // The claim may exist but cannot be read, so it blocks as a held one would. The record can be
  // missing here, which makes hold null.
  if (state == ClaimState::Corrupted) {
    out["blocker"] = "review_hold_unreadable";
    out["detail"] = fmt::format("review hold on {} could not be parsed; refusing to assume unheld", branch);
    out["hold"] = hold_json(record);
    out["worktree"] = not_reached("not reached");
    return out;
  }
  // A suspect claim blocks just like a live one.
  if (state == ClaimState::Live || state == ClaimState::Suspect) {
    std::string at = "an unrecorded head";
    // A missing or non-string head_sha only changes the wording of the detail. contains must come
    // before the subscript, which would insert the missing key into a non-const object.
    if (record && record->metadata.is_object() && record->metadata.contains("head_sha") &&
        record->metadata["head_sha"].is_string())
      at = record->metadata["head_sha"].get<std::string>();
    out["blocker"] = "review_in_flight";
    out["detail"] = fmt::format(
        "a review is in flight on {}: held by {} at {}. Merging now ships the code the review is still fixing. Clear it "
        "with `jiv do pr review-hold release --branch {}` once the review has landed its findings. A clean re-review "
        "clears it on its own, through the attestation.",
        branch, record ? record->holder : std::string(), at, branch);
    out["hold"] = hold_json(record);
    out["worktree"] = not_reached("not reached");
    return out;
  }
  if (state == ClaimState::Stale) {
    const std::string holder = record ? record->holder : std::string("unknown");
    std::fprintf(stderr,
                 "note: review hold on %s expired (holder %s); it no longer blocks. A review hold is a lease: it lapses "
                 "on its TTL whether or not the holder session still runs.\n",
                 branch.c_str(), holder.c_str());
    // The result is ignored because the expired claim no longer blocks, whether or not the release
    // works. The record in memory outlives the release, so hold still shows who had it, and a
    // non-null hold can come with an empty blocker.
    if (record && !record->holder.empty()) (void)claim_store::release(key, record->holder, std::nullopt, std::nullopt);
    out["hold"] = hold_json(record);
  }
  WorktreeProbe probe = worktree_probe(repo, branch, head);
  out["blocker"] = probe.blocker.value_or("");
  out["detail"] = probe.detail;
  out["worktree"] = std::move(probe.worktree);
  return out;
}

}  // namespace jiv::pr_status::reviews
