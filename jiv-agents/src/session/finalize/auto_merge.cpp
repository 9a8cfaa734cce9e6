/*
 * Answers in separate steps whether a finished session's pull request may be left to auto-merge,
 * and asks the merge authority to arm it. `should_arm_auto_merge` judges how the session ended,
 * the two block-reason functions look for an opt-out claim or an uncleared review app, and
 * `arm_auto_merge` checks the fleet incident before it runs the authority. None of these functions
 * calls another, so their order is up to the caller. A block comes back as text, and the
 * block-reason functions stop at the first obstacle they meet.
 */
#include "session/finalize/auto_merge.h"

#include <cstdio>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/lease.h"
#include "config/agents_config/agents_settings.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/coverage/bot_verdict.h"
#include "merge/authorized_door/production_probes.h"
#include "merge/authorized_merge/authorized_merge.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "review/freshness/freshness.h"
#include "session/finalize/front_end.h"
#include "session/finalize/messages.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::finalize::arming {

namespace fs = std::filesystem;

namespace {

// Shared by four failures in `optional_review_block_reason`: the adapter did not run, it ended
// badly, its output was not JSON, or the JSON had the wrong shape. Only the line on standard error
// tells the first three apart.
constexpr const char* kReadFailed = "optional-review-read-failed";
constexpr std::int64_t kFreshnessDepth = 100;

struct OptOut {
  const char* setting;
  const char* fix;
};
// Order matters: when several opt-outs are held, the earliest entry is the one reported. `setting`
// forms the claim key, and `fix` is quoted to the operator as the command that releases it.
constexpr OptOut kOptOuts[] = {
    {"review.self_review_required", "jiv config set review.self_review_required true"},
    {"review.optional_apps", "jiv config unset review.optional_apps"},
    {"auto_merge.require_checks_pass", "jiv config set auto_merge.require_checks_pass true"},
};

// Whether the last review_coverage receipt for `head` (any head when it is
// empty) shows it covered: coverage "covered" and an integer reviewed_count above 0.
bool head_covered(const fs::path& journal, const std::string& head) {
  const std::string text = event_store::journal_text(journal, {"review_coverage"});
  std::optional<nlohmann::json> receipt;
  for (std::string_view line : split_lines(text)) {
    // Parsing without exceptions lets a damaged journal line be skipped without losing the
    // receipts around it.
    auto ev = nlohmann::json::parse(line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    if (loopcheck::coverage::string_at(ev, "/type") != "review_coverage") continue;
    if (!head.empty() && loopcheck::coverage::string_at(ev, "/data/head_sha") != head) continue;
    // Later matches replace earlier ones, so a covered receipt followed by a partial one for the
    // same head gives false. Receipts for another head are dropped before this point and cannot
    // displace a match.
    receipt = std::move(ev);
  }
  if (!receipt) return false;
  const nlohmann::json::json_pointer count_at("/data/reviewed_count");
  if (loopcheck::coverage::string_at(*receipt, "/data/coverage") != "covered" || !receipt->contains(count_at))
    return false;
  // A count of 3 passes, 0 fails the comparison, and 1.0 fails both branches because the JSON
  // library holds it as a float.
  const auto& count = receipt->at(count_at);
  return (count.is_number_unsigned() && count.get<std::uint64_t>() > 0) ||
         (count.is_number_integer() && count.get<std::int64_t>() > 0);
}

}  // namespace

bool should_arm_auto_merge(std::string_view reason, bool approved) {
  if (!approved) return false;
  auto outcome = run_outcome::classify_legacy(reason);
  // Two layers are unwrapped: the classification may fail, or succeed without an outcome. Both
  // mean no arming, and `finished` is read only once the kind says it applies.
  if (!outcome || !*outcome) return false;
  return (*outcome)->kind == run_outcome::RunOutcome::Kind::finished && (*outcome)->finished.green;
}

std::optional<std::string> merge_gating_optout_block_reason() {
  for (const auto& o : kOptOuts) {
    const std::string key = std::string("config-optout:") + o.setting;
    auto [state, record] = claims::status(key, std::nullopt);
    // An unreadable claim ends the search at once, even if a later setting is held in plain sight.
    if (state == claims::ClaimState::Corrupted)
      return "merge-gating opt-out instrument unreadable for " + key +
             "; restore claim store access before unattended merge";
    // A suspect claim still blocks; the remaining states count as no opt-out.
    if (state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) continue;
    const std::string holder = record ? record->holder : std::string();
    const std::string expires =
        record && record->expires_at ? std::to_string(*record->expires_at) : std::string("unknown");
    return "merge-gating opt-out in force (" + key + ", held by " + holder + ", expires " + expires +
           "); an opt-out disarms UNATTENDED merge by design. Sanctioned path: merge deliberately (`jiv do pr "
           "merge`) from the session holding the opt-out, or release it (`" +
           o.fix + "`) and let the gate green normally.";
  }
  return std::nullopt;
}

std::optional<std::string> optional_review_block_reason(const fs::path& dir) {
  const std::vector<std::string> apps = agents_config::review_optional_apps(dir);
  // With no app configured, neither git nor the adapter is run.
  if (apps.empty()) return std::nullopt;
  const std::string head = finalize::git_capture(dir, {"rev-parse", "HEAD"}).value_or("");
  const bool covered = head_covered(paths::events_path(dir), std::string(text::trim(head)));

  bounded_cmd::Command cmd("jiv-gh-coverage", {"pr", "view", "--json", "reviews,comments,headRefOid,baseRefName"});
  cmd.cwd = dir;
  auto run = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + kAdapterLimit);
  if (!run) {
    say("finalize: optional-review evidence read failed (non-fatal): " + run.error().message());
    return kReadFailed;
  }
  if (!run->success()) {
    const std::string why =
        run->timed_out ? timed_out_text(kAdapterLimit) : std::string(text::trim(text::utf8_lossy(run->err)));
    say("finalize: optional-review evidence read failed (non-fatal): " + why);
    return kReadFailed;
  }
  nlohmann::json view;
  try {
    // The throwing form is used here because the exception's text goes into the message.
    view = nlohmann::json::parse(run->out);
  } catch (const nlohmann::json::parse_error& e) {
    say(std::string("finalize: optional-review evidence parse failed (non-fatal): ") + e.what());
    return kReadFailed;
  }
  // This shape check comes before the loop, which hands both arrays to `bot_verdict`. It returns
  // without printing anything.
  if (!view.is_object() || !view.contains("reviews") || !view["reviews"].is_array() || !view.contains("comments") ||
      !view["comments"].is_array())
    return kReadFailed;
  const std::string head_oid = loopcheck::coverage::string_at(view, "/headRefOid");
  const std::string base = loopcheck::coverage::string_at(view, "/baseRefName");

  // Freshness is measured against the head that the pull request reports, while `covered` above
  // was looked up for the checkout's own HEAD. The lambda below holds the resolver by reference,
  // so it must stay within this function.
  const review_freshness::FreshnessResolver resolver("git", dir.string(), base, head_oid, kFreshnessDepth);
  const loopcheck::coverage::FreshnessFn fresh = [&](std::string_view reviewed) {
    return resolver.freshness(reviewed);
  };
  using Kind = loopcheck::coverage::BotVerdict::Kind;
  for (const auto& app : apps) {
    auto verdict = loopcheck::coverage::bot_verdict(app, view["reviews"], view["comments"], fresh);
    switch (verdict.kind) {
      case Kind::reviewed:
        // Inside the switch, `continue` moves on to the next app; the returns end the search with
        // this app's name.
        continue;
      case Kind::stale:
        return "optional-review-stale:" + app;
      case Kind::refused:
        // A refusal is forgiven only when the journal shows the head covered by other reviews.
        // Stale and outstanding verdicts get no such relief.
        if (covered) continue;
        return "optional-review-usage-limited:" + app;
      case Kind::outstanding:
        return "optional-review-outstanding:" + app;
    }
  }
  return std::nullopt;
}

ArmResult arm_auto_merge(const fs::path& dir, bool approved, const std::optional<std::string>& auto_merge_source) {
  auto incident = fleet_incident::verdict();
  if (auto* u = std::get_if<fleet_incident::Unavailable>(&incident))
    return {false, "fleet incident state is unreadable (" + u->error + "); arm fails closed"};
  // A stop that does not hold the `merges` scope falls through, and the authority is asked as
  // usual.
  if (auto* s = std::get_if<fleet_incident::Stopped>(&incident); s && s->record.holds_scope("merges"))
    return {false, "fleet incident stop holds merges (generation " + std::to_string(s->record.generation) +
                       ", reason: " + s->record.reason + ")"};

  authorized_merge::Request request;
  request.cwd = dir;
  request.approved = approved;
  request.auto_merge_source = auto_merge_source;
  request.effect = authorized_merge::Effect::arm;
  auto outcome = authorized_merge::run_observed(authorized_merge::door::production_probes(), authorized_merge::Effect::arm,
                                               request);
  // Only the `armed` kind counts as success. Any other outcome is printed with its word and
  // returned with its text as the reason.
  if (outcome.kind == authorized_merge::Outcome::Kind::armed) {
    say("finalize: auto-merge armed for PR at " + outcome.text());
    return {true, {}};
  }
  say("finalize: auto-merge NOT armed (" + std::string(outcome.word()) + "): " + outcome.text());
  return {false, outcome.text()};
}

publish_review::HeldAnswer held_findings_backstop(const fs::path& dir, const fs::path& events) {
  // The payload names only the checkout directory, and `events` is the single journal passed
  // along.
  const nlohmann::ordered_json payload = {{"cwd", dir.string()}};
  return publish_review::publish_held(payload, publish_review::gh_real, {events});
}

}  // namespace jiv::finalize::arming
