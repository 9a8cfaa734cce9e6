#include "pr_status/core/status_payload.h"

#include <map>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "board/prs/classify_check.h"
#include "github/facts/facts_door.h"
#include "merge/authorized_merge/preview_receipt.h"
#include "pr_status/compose/compose.h"
#include "pr_status/compose/payload_read.h"
#include "pr_status/core/failure_details.h"
#include "github/facts/incident_feed.h"
#include "pr_status/core/read_pr.h"
#include "pr_status/core/seams.h"
#include "pr_status/core/status_requests.h"
#include "pr_status/reviews/optional_reviews.h"
#include "pr_status/reviews/review_activity.h"
#include "pr_status/reviews/review_coverage.h"
#include "pr_status/reviews/review_lane.h"
#include "pr_status/rows/rows.h"
#include "pr/check_supersession/check_supersession.h"

namespace jiv::pr_status {

using json_text::Json;

namespace {

// A missing member comes back as an empty string, so callers cannot tell it from one that is
// present but empty.
std::string text_member(const Json& obj, const char* key) {
  const std::string* t = compose::read::text_member(obj, key);
  return t ? *t : std::string();
}

// Gives an empty array when `obj` is no object or the member is no array, so callers can loop
// without checks even over a null `prior`.
Json list_member(const Json& obj, const char* key) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_array()) return *it;
  return Json::array();
}

// The counts are spelled out as zeros because these reviews also feed the merge preview request,
// not just the payload.
Json terminal_reviews() {
  Json o = Json::object();
  o["optional_reviews"] = Json::array();
  o["optional_reviews_unresolved"] = 0;
  o["optional_reviews_resolved_unchanged"] = 0;
  return o;
}

/// The earlier failure records by job id, so their job logs are not read again.
std::map<std::string, Json> prior_failures(const Json& prior) {
  // Records without a text `job_id` are left out, and of two with the same id the later one wins.
  std::map<std::string, Json> out;
  for (const auto& f : list_member(prior, "failures"))
    if (f.is_object())
      if (auto it = f.find("job_id"); it != f.end() && it->is_string()) out[it->get<std::string>()] = f;
  return out;
}

}  // namespace

// Two of the closures hold `probe` by reference, so it must outlive the returned seams;
// `checks_read` is moved in and owned by the preview closure.
PayloadSeams real_payload_seams(const pr_status_facts::GhProbe& probe, probe_set::ChecksReader checks_read) {
  PayloadSeams s;
  s.optional_reviews = [](const std::filesystem::path& cwd, std::uint64_t pr) {
    return reviews::optional_reviews(cwd, pr);
  };
  s.review_lane = [](const std::filesystem::path& cwd, std::uint64_t pr) { return reviews::review_lane(cwd, pr); };
  s.review_coverage = [](const std::filesystem::path& cwd, std::uint64_t pr, const std::optional<std::string>& head,
                         bool lane) { return reviews::read_review_coverage(cwd, pr, head, lane); };
  s.hold_verdict = [](const std::filesystem::path& cwd, std::uint64_t pr, const Json& view) {
    return seams::hold_verdict(cwd, pr, view);
  };
  s.review_activity = [](const std::filesystem::path& cwd, const std::string& branch, const std::string& head) {
    return reviews::review_activity(cwd, branch, head);
  };
  s.facts = [&probe](std::string_view op, const Json& request) {
    return pr_status_facts::run_op(probe, op, request);
  };
  s.rerun_recovery = [&probe](const std::filesystem::path& cwd, const std::string& repo, const std::string& head,
                              const std::optional<Json>& runs) {
    return seams::rerun_recovery(probe, cwd, repo, head, runs);
  };
  // The walk's probes are put together once per status read, and only when the
  // preview is asked (a PR that cannot be read asks none).
  s.preview_receipt = [checks_read = std::move(checks_read)](const Json& request) {
    // `checks_read` is passed on as a copyable value and not moved, so the closure can be called
    // again.
    return authorized_merge::preview_receipt::preview_receipt_payload(probe_set::production_probes(checks_read), request);
  };
  s.platform_incident = [] { return pr_status_facts::platform_incident(); };
  s.merge_authority = [](const std::filesystem::path& cwd) { return seams::merge_authority(cwd); };
  s.merge_execution = [](const std::filesystem::path& cwd, std::uint64_t pr) { return seams::merge_execution(cwd, pr); };
  return s;
}

compose::ComposedStatus status_payload(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                       std::uint64_t pr, const Json& prior, const std::string& repo,
                                       const std::optional<Json>& prefetched,
                                       std::optional<gate_probes::HoldVerdict> dispatch_hold,
                                       probe_set::ChecksReader checks_read) {
  // The seams are a temporary that lives until this call returns, which is long enough because the
  // other overload only borrows them.
  return status_payload(probe, cwd, pr, prior, repo, prefetched, std::move(dispatch_hold),
                        real_payload_seams(probe, std::move(checks_read)));
}

compose::ComposedStatus status_payload(const pr_status_facts::GhProbe& probe, const std::filesystem::path& cwd,
                                       std::uint64_t pr, const Json& prior, const std::string& repo,
                                       const std::optional<Json>& prefetched,
                                       std::optional<gate_probes::HoldVerdict> dispatch_hold,
                                       const PayloadSeams& seams) {
  const std::string pr_text = std::to_string(pr);
  auto read = read_pr(probe, cwd, repo, pr, prefetched);
  // Returning here means that an unreadable PR costs no further reads.
  if (!read) return compose::error_payload(pr_text, read.error().reason, read.error().rate_limit_class);
  const Json& view = *read;
  // The directory travels inside JSON requests, and nlohmann's dump throws by default on bytes
  // that are not valid UTF-8.
  const std::string cwd_text = text::utf8_lossy(cwd.string());

  const Json rollup = list_member(view, "statusCheckRollup");
  // The verdict, the latest runs and the branch history all start from this filtered list, so they
  // agree on which entries count.
  const Json checks = rows::without_coverage_statuses(rollup);
  const rows::Verdict verdict = rows::verdict_for(checks);
  // Both flags can be false; then neither the failures nor the rerun recovery are looked at.
  const bool green = verdict.word == "green", red = verdict.word == "red";

  const std::string head = text_member(view, "headRefOid");
  const std::optional<std::string> head_opt = head.empty() ? std::nullopt : std::optional<std::string>(head);
  const std::string state = compose::read::upper(text_member(view, "state"));
  // A view without a state gives an empty string here and is treated as an open PR.
  const bool terminal = state == "MERGED" || state == "CLOSED";
  Json latest = check_supersession::latest_per_name(checks);
  if (!latest.is_array()) latest = Json::array();

  compose::ComposeInputs in;
  in.pr = pr_text;
  in.view = view;

  // Failures come before the terminal test: a closed red PR still says why it was red.
  if (red) {
    // Picking from `latest` keeps a failed run that a newer one of the same name replaced out of
    // the failures.
    std::vector<Json> failing;
    for (const auto& c : latest)
      if (org_board::prs::classify_check(c) == "fail" && rows::has_settled_marker(c)) failing.push_back(c);
    auto found = collect_failures(probe, cwd, rows::flat_slug(repo), failing, prior_failures(prior));
    // Set for a red verdict even if nothing was collected; otherwise it stays unset and the
    // payload has no `failures` member.
    in.failures = Json::array();
    for (auto& f : found) in.failures.push_back(std::move(f));
  }

  // A hold verdict: held with its reason, clear, or unreadable (outer none), none for a terminal PR.
  std::optional<std::optional<std::string>> hold_reason;
  if (terminal) {
    in.optional_reviews = terminal_reviews();
    in.review_coverage = compose::terminal_coverage();
    in.review_activity = compose::terminal_activity();
  } else {
    in.optional_reviews = seams.optional_reviews(cwd, pr);
    // The lane is asked first because the coverage read takes it as an argument.
    const bool lane = seams.review_lane(cwd, pr);
    in.review_coverage = seams.review_coverage(cwd, pr, head_opt, lane);
    const gate_probes::HoldVerdict hold = dispatch_hold ? std::move(*dispatch_hold) : seams.hold_verdict(cwd, pr, view);
    // The given hold may have been moved from just above, so it is emptied to keep a hollow value
    // from being read later.
    dispatch_hold.reset();
    if (hold.kind == gate_probes::HoldVerdict::Kind::held) {
      in.dispatch_hold = hold.reason;
      hold_reason = std::optional<std::string>(hold.reason);
    } else if (hold.kind == gate_probes::HoldVerdict::Kind::clear) {
      // The inner type must be written out: assigning std::nullopt would empty the outer optional
      // and turn clear into unreadable. Held "frozen for release" reaches the preview as that
      // text, clear as a null reason, and unreadable as no reason member.
      hold_reason = std::optional<std::string>();
    }
    in.review_activity = seams.review_activity(cwd, text_member(view, "headRefName"), head);
  }

  // Without a merge state there is nothing to explain, so the question is skipped and the preview
  // gets an empty blocker list.
  if (!terminal && view.is_object() && view.contains("mergeStateStatus") && !view["mergeStateStatus"].is_null())
    in.github_merge_state =
        requests::merge_blocker_fact(seams.facts("status-merge-blocker", requests::merge_blocker_request(cwd_text, pr, view)));
  if (requests::wants_branch_history(verdict.word, terminal, latest)) {
    // `contains` goes first because operator[] on a const JSON object is undefined for a missing
    // key.
    const Json prior_history = prior.is_object() && prior.contains("branch_history") ? prior["branch_history"] : Json();
    in.branch_history = requests::accepted_branch_history(
        seams.facts("status-branch-history", requests::branch_history_request(cwd_text, view, checks, prior_history)));
  }

  std::optional<Json> rerun;
  if (green && !terminal) {
    // An earlier answer is reused only for the same head, a green verdict and the same check
    // total: with one check now, a prior total of 1 is carried over and a prior total of 2 leads
    // to a new read.
    rerun = requests::carried_rerun(prior, head, verdict.counts);
    if (!rerun) {
      std::optional<Json> runs;
      // Only an array counts as a listing. An empty one still does, and then yields no recovery
      // without any call, while none makes the reader fetch it.
      if (view.is_object())
        if (auto it = view.find("workflowRuns"); it != view.end() && it->is_array()) runs = *it;
      rerun = seams.rerun_recovery(cwd, repo, head, runs);
    }
    in.rerun_recovery = *rerun;
  }

  // These fields are copies of what was gathered above, so a fact read after this block would not
  // reach the preview.
  requests::PreviewInputs preview;
  preview.cwd = cwd_text;
  preview.pr = pr;
  preview.verdict = verdict.word;
  preview.counts = verdict.counts;
  preview.rerun = rerun;
  preview.optional_reviews = in.optional_reviews;
  preview.merge_blocker = in.github_merge_state;
  preview.view = view;
  preview.review_activity = in.review_activity;
  preview.head = head;
  preview.terminal = terminal;
  preview.hold_reason = hold_reason;
  Json receipt = seams.preview_receipt(requests::preview_request(preview));
  // Repaired in place, so it has to happen before the receipt is moved into the inputs.
  requests::repair_receipt(receipt);
  in.merge_decision = std::move(receipt);

  if (!terminal && requests::incident_wanted(latest)) in.platform_incident = seams.platform_incident();
  // Asked for terminal PRs too, since it depends on the project directory and not on the PR; the
  // execution below is per PR and stays unset for them.
  in.merge_authority = seams.merge_authority(cwd);
  if (!terminal) in.merge_execution = seams.merge_execution(cwd, pr);
  return compose::compose_payload(in);
}

}  // namespace jiv::pr_status
