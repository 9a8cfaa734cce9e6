/*
 * Decides whether a run may merge by walking four gates in a fixed order: a readable manifest, an
 * attested approval, the auto-merge switch and the posture floor. The first gate that refuses
 * returns at once, so a later reason stays hidden until the earlier one is cleared. Attestation is
 * sought first in the durable grant verdict, and only then in the operator's decisions at the
 * exact head. The retest at the end runs outside these gates and reports success and failure alike
 * as text for the caller.
 */
#include "merge/authorized_merge/authority_refusal.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "home/paths/paths.h"
#include "merge/authority/authority.h"
#include "merge/grants/bound_manifest.h"
#include "merge/grants/grant_ops.h"
#include "merge/grants/grant_verdict.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::authorized_merge {

namespace {

// The unreadable kind leaves the switch to share the last return, because its detail is the
// grant's own reason and not a fixed text.
std::pair<std::string, std::string> head_grant_words(const merge_grant::HeadGrant& g) {
  using K = merge_grant::HeadGrant::Kind;
  switch (g.kind) {
    case K::granted: return {"granted", ""};
    case K::absent: return {"absent", "no operator row records a grant at this head"};
    case K::conflicting: return {"conflicting", "operator rows at this head disagree or carry no decision"};
    case K::unreadable: break;
  }
  return {"unreadable", g.reason};
}

}  // namespace

std::filesystem::path root_of(const std::filesystem::path& cwd) { return paths::canonical_repo_root(cwd).value_or(cwd); }

bool durable_grant_granted(const std::filesystem::path& cwd, std::uint64_t pr) {
  json_text::Json args = json_text::Json::object();
  args["cwd"] = cwd.string();
  args["pr"] = pr;
  // The object test has to come before `value`, which throws on other JSON types. Output that does
  // not parse, or a document without a `state`, counts as not granted.
  auto doc = json_text::parse(merge_grant::run_op("grant-verdict", args));
  return doc && doc->is_object() && doc->value("state", "") == "granted";
}

std::optional<Refusal> authority_refusal(const Probes& probes, const std::filesystem::path& cwd,
                                         const Request& request, const PrFacts& facts) {
  // The branch's manifest is always read: a request that says "approved" where
  // the manifest refuses is not believed.
  const auto bound = merge_grant::branch_bound_manifest(root_of(cwd), facts.head_ref);
  // A missing manifest passes this point; one that exists but cannot be read stops the walk,
  // because it might hold a refusal.
  if (bound.kind == merge_grant::ManifestRead::Kind::unreadable)
    return Refusal{"manifest_unreadable", "the PR's bound target manifest is present but unreadable (" + bound.error +
                                              "); refusing without a readable posture"};
  const bool manifest = bound.kind == merge_grant::ManifestRead::Kind::found;
  // Approval and source switch over together, so a manifest's approval is never paired with the
  // source a request names.
  const std::optional<bool> approval = manifest ? bound.manifest.auto_merge_approved : request.approved;
  const std::optional<std::string> source = manifest ? bound.manifest.auto_merge_source : request.auto_merge_source;
  std::string source_text = source ? std::string(text::trim(*source, text::Blanks::Unicode)) : std::string();
  if (source_text.empty()) source_text = "unknown (pre-provenance manifest)";

  // A run writes its own manifest and any agent can send this request, so an
  // approval stands only where a durable grant the verdict accepts backs it.
  const bool granted = approval != false && durable_grant_granted(cwd, facts.number);
  // Only an explicit false skips the durable grant; an unset approval still asks for it. The head
  // grant below can clear the gate in either case, even against a refusing manifest.
  if (!granted) {
    const auto slug = finalize::owner_repo_from_git_remote(root_of(cwd)).value_or("");
    // The head is part of the key, as in `merge-grant:o/r#7@<sha>`, so a grant for one head does
    // not carry over to the next push.
    const std::string key = "merge-grant:" + slug + "#" + std::to_string(facts.number) + "@" + facts.head_sha;
    std::optional<std::string> decisions;
    auto run = probes.jiv_shell(cwd, {"backlog", "decisions", key, "--lane", "law", "--state", "live", "--json"});
    // A shell that cannot start or exits non-zero leaves `decisions` unset, which reads as
    // unreadable and not as an operator who recorded nothing.
    if (run && run->code == 0) decisions = run->stdout_bytes;
    const auto head = merge_grant::head_grant_status(decisions, merge_grant::journal_witness());
    if (head.kind != merge_grant::HeadGrant::Kind::granted) {
      const auto [state, detail] = head_grant_words(head);
      const std::string why = approval == false ? "manifest auto_merge_approved is not true"
                                                : "approval not written in an attended operator turn";
      return Refusal{"per_run_no_merge",
                     fmt::format("per-run no-merge ({}; auto_merge_source: {}); the operator head grant reads {} ({}); "
                                 "sanctioned override: {}",
                                 why, source_text, state, detail,
                                 merge_grant::attended_grant_command(slug, static_cast<std::int64_t>(facts.number),
                                                                     facts.head_sha))};
    }
  }
  // The operator's environment lever exempts the switch only from a manifest
  // whose approval is attested; a request naming the source does not.
  const bool env_lever = manifest && approval == true && source_text == "env-target-auto-merge";
  // The lever skips this switch alone; the posture floor below still applies to it.
  if (!env_lever && !agents_config::auto_merge_enabled(cwd))
    return Refusal{"auto_merge_disabled",
                   "auto_merge disabled (live config resolves auto_merge.enabled=false); sanctioned override (operator "
                   "levers): `jiv config set auto_merge.enabled true`, or start the run with TARGET_AUTO_MERGE=1 from "
                   "the operator's shell"};
  if (auto reason = agents_config::automerge_posture_floor_block_reason(cwd)) return Refusal{"posture_floor", *reason};
  return std::nullopt;
}

std::string retest_on_current_base(const Probes& probes, const std::filesystem::path& cwd, const PrFacts& facts) {
  const std::string n = std::to_string(facts.number);
  // A successful update gives the branch a new head, so earlier checks and head grants no longer
  // match it. That is why even success tells the caller to wait and retry.
  auto run = probes.run_gh(cwd, {"api", "-X", "PUT", "repos/{owner}/{repo}/pulls/" + n + "/update-branch", "-f",
                                 "expected_head_sha=" + facts.head_sha});
  if (!run) return "update-branch failed (" + run.error() + "); " + stale_remedy(facts.number, facts.base_ref);
  if (run->success)
    return fmt::format("merged {} into PR {}'s branch; CI reruns on the new head; jiv do pr wait {} --until settled, then "
                       "retry",
                       facts.base_ref, n, n);
  return "update-branch failed (" + first_line(run->text) + "); " + stale_remedy(facts.number, facts.base_ref);
}

}  // namespace jiv::authorized_merge
