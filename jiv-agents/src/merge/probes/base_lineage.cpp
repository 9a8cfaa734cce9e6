/*
 * Decides whether merging a PR into its base still brings the commits to the default branch. It
 * resolves the repository from the origin remote and the default branch from a cached or fresh
 * REST read, then gathers two independent signs: a merged PR whose head was the base, and git
 * ancestry between the two branches. A sign that the base is stale outweighs a probe that failed,
 * but a pass for a base other than the default needs both to have been read. An operator's
 * acknowledgement turns a stale verdict into a recorded pass; it does not touch an unknown one.
 */
#include "merge/probes/base_lineage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/claim_record.h"
#include "evidence/scrape/scrape.h"
#include "github/facts_cache/facts_cache.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::gate_probes {

using authorized_merge::GateVerdict;
using json_text::Json;

namespace {

// Returns an empty string when the name cannot be read, which the caller reports as unknown. A
// usable cached row answers without a request.
std::string default_branch_of(const std::filesystem::path& cwd, const std::string& slug, const ProbeRunner& runner) {
  const auto root = gh_cache::rows_root(cwd);
  if (root) {
    Json cached = gh_cache::read_row(*root, slug, "repo-meta", std::nullopt, kRepoMetaTtlSecs, gh_cache::now_secs());
    const Json& row = cached["row"];
    if (row.is_object())
      if (auto it = row.find("default_branch"); it != row.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
  }
  auto doc = gh_json(runner, cwd, "repos/" + slug);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("default_branch");
  if (it == doc->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return {};
  const std::string name = it->get<std::string>();
  // Reached with a non-empty name only, so a failed read is not remembered and the next call asks
  // again. A failed write costs just another read later.
  if (root) (void)gh_cache::write_row(*root, slug, "repo-meta", std::nullopt, Json{{"default_branch", name}}, gh_cache::now_secs());
  return name;
}

// A merged PR whose head branch is the base: its number and head commit.
struct MergedPr {
  std::int64_t number = 0;
  std::string head;
};
// Holds three outcomes: `failed` when the list could not be read or trusted, a value when a merged
// PR was found, and neither when the list was read and has none. Callers must keep the first and
// last apart, since only the last supports a pass.
struct MergedProbe {
  bool failed = false;
  std::optional<MergedPr> merged;
};

MergedProbe merged_pr_of(const std::filesystem::path& cwd, const std::string& slug, const std::string& base,
                         const ProbeRunner& runner) {
  const std::string owner = slug.substr(0, slug.find('/'));
  // The branch name goes into a query: encoded, a "&" or "#" in it cannot
  // change what is asked.
  const std::string filter = claims::encode_key(owner) + "%3A" + claims::encode_key(base);
  // Ten pages of 100 cover 1000 closed PRs. If all ten are full, the loop ends in failure, because
  // a merged PR could still be on a later page.
  for (int page = 1; page <= 10; ++page) {
    auto doc = gh_json(runner, cwd,
                       fmt::format("repos/{}/pulls?state=closed&head={}&per_page=100&page={}", slug, filter, page));
    if (!doc || !doc->is_array()) return {true, std::nullopt};
    if (doc->empty()) return {};
    for (const auto& item : *doc) {
      if (!item.is_object()) continue;
      auto at = item.find("merged_at");
      // A closed PR without a merge time was not merged and is skipped.
      if (at == item.end() || !at->is_string() || at->get_ref<const std::string&>().empty()) continue;
      // Once an entry is known to be merged, a bad number or head fails the whole probe. Skipping
      // it would report "none merged" and could let a stale base pass. Unsigned values above
      // INT64_MAX are refused before the conversion to a signed number.
      auto num = item.find("number");
      if (num == item.end() || !num->is_number_integer() ||
          (num->is_number_unsigned() && num->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        return {true, std::nullopt};
      const Json sha = item.value(Json::json_pointer("/head/sha"), Json());
      if (!sha.is_string() || sha.get_ref<const std::string&>().empty() || sha.get_ref<const std::string&>() == "null")
        return {true, std::nullopt};
      return {false, MergedPr{num->get<std::int64_t>(), sha.get<std::string>()}};
    }
    // A page with fewer than 100 entries is the last one, which saves a request for an empty page.
    if (doc->size() < 100) return {};
  }
  return {true, std::nullopt};
}

void record_escape(const std::filesystem::path& cwd, std::uint64_t pr, const std::string& detail) {
  bounded_cmd::Command cmd(scrape::jiv_bin(),
                           {"doctor", "event", "gate-escape", "other", "--pr", std::to_string(pr), "--detail",
                            "JIV_PR_BASE_LINEAGE_OK=stale-acknowledged (PR " + std::to_string(pr) + "): " + detail});
  cmd.cwd = cwd;
  // The record is best effort: its outcome never changes the verdict.
  (void)bounded_cmd::output_with_timeout(std::move(cmd), kEscapeEventSecs);
}

}  // namespace

GateVerdict base_lineage(const std::filesystem::path& cwd, const authorized_merge::PrFacts& facts,
                         const ProbeRunner& runner) {
  auto remote = runner({"git", "remote", "get-url", "origin"}, cwd);
  std::optional<std::string> slug;
  if (remote && remote->ok) slug = parse_origin_slug(remote->stdout_text);
  if (!slug) return GateVerdict::unknown("could not resolve owner/repo from the origin remote");

  const std::string def = default_branch_of(cwd, *slug, runner);
  if (def.empty()) return GateVerdict::unknown("could not read the repository default branch (REST read failed)");
  const std::string& base = facts.base_ref;
  if (base.empty()) return GateVerdict::unknown("could not read the base ref of the PR (REST read failed)");
  // Answered before any fetch or list of PRs, so the common case costs no more than resolving the
  // repository.
  if (base == def) return GateVerdict::pass();

  const MergedProbe merged = merged_pr_of(cwd, *slug, base, runner);

  const bool default_fetched = fetch_ref(cwd, def, runner);
  const bool base_fetched = fetch_ref(cwd, base, runner);
  bool gone = false;
  // A failed fetch alone does not show that the branch is gone. It counts as gone only when
  // `ls-remote` succeeds and lists nothing; a network failure leaves `gone` false.
  if (!base_fetched) {
    auto heads = runner({"git", "ls-remote", "--heads", "origin", "refs/heads/" + base}, cwd);
    gone = heads && heads->ok && text::trim(heads->stdout_text, text::Blanks::Unicode).empty();
  }
  enum class Ancestry { contained, not_contained, undetermined } ancestry = Ancestry::undetermined;
  std::string base_head;
  // Without a fresh default branch the comparison could use an old tip, so the ancestry stays
  // undetermined and `base_head` stays empty.
  if (default_fetched) {
    base_head = rev(cwd, "origin/" + base, runner);
    auto run = runner({"git", "merge-base", "--is-ancestor", "origin/" + base, "origin/" + def}, cwd);
    // `git merge-base --is-ancestor` exits 0 for yes and 1 for no. Other codes are errors and must
    // not be read as "no", which could lead to a pass.
    if (run && run->code == 0) ancestry = Ancestry::contained;
    else if (run && run->code == 1) ancestry = Ancestry::not_contained;
  }

  const std::string fix = fmt::format("retarget it first: gh pr edit {} --base {}", facts.number, def);
  const std::string never = fmt::format(", so merging would report MERGED while the commits never reach '{}'; {}", def, fix);
  std::optional<std::string> stale;
  const bool merged_numbered = merged.merged && merged.merged->number > 0;
  // Tested before ancestry because a squash merge puts a new commit on the default branch: the
  // base's own commits are then not contained there although their content landed. Requiring equal
  // heads leaves out a base that got new commits after its merge.
  if (merged_numbered && !base_head.empty() && merged.merged->head == base_head) {
    stale = fmt::format("base branch '{}' already landed via merged PR #{} and has not moved since ({}){}", base,
                        merged.merged->number, base_head.substr(0, 8), never);
  } else if (gone) {
    const std::string suffix = merged_numbered ? fmt::format(" (it landed via merged PR #{})", merged.merged->number) : "";
    stale = fmt::format("base branch '{}' no longer exists on the remote{}{}", base, suffix, never);
  } else if (ancestry == Ancestry::contained) {
    stale = fmt::format(
        "base branch '{0}' is already fully contained in '{1}' (nothing on it that '{1}' lacks){2}. If '{0}' is "
        "instead a new branch whose own commits are not pushed yet, push them first, or set "
        "JIV_PR_BASE_LINEAGE_OK=stale-acknowledged",
        base, def, never);
  } else if (ancestry == Ancestry::not_contained) {
    // A pass needs the merged list read and the base's head resolved. Without either one, a landed
    // base could not have been recognised above.
    if (merged.failed)
      return GateVerdict::unknown(base_head.empty()
                                      ? fmt::format("both lineage probes failed for base '{}' (gh and git)", base)
                                      : fmt::format("merged-PR probe failed for base '{}' (gh pr list)", base));
    if (base_head.empty())
      return GateVerdict::unknown(fmt::format("ancestry probe failed for base '{}' (git fetch or merge-base)", base));
    return GateVerdict::pass();
  } else {
    return GateVerdict::unknown(merged.failed
                                    ? fmt::format("both lineage probes failed for base '{}' (gh and git)", base)
                                    : fmt::format("ancestry probe failed for base '{}' (git fetch or merge-base)", base));
  }

  // The acknowledgement is the operator's alone: an agent could otherwise set it
  // for itself and merge onto a base its commits never leave.
  if (env::operator_switch("JIV_PR_BASE_LINEAGE_OK") == std::optional<std::string>("stale-acknowledged")) {
    // The full stale message goes into the record, so it keeps what was overridden.
    record_escape(cwd, facts.number, *stale);
    return GateVerdict::pass();
  }
  return GateVerdict::block(*stale);
}

}  // namespace jiv::gate_probes
