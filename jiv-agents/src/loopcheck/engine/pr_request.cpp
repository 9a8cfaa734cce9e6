/*
 * Translates review settings and resolved review inputs into the request that the PR reader takes.
 * build is the centre: it converts the settings once with posture_settings, derives the bot lists,
 * peers and posture from that, and fills in limits, journals and event callbacks. It leaves the PR
 * selector and the author session alone, so a caller that has them sets them on the returned
 * request.
 */
#include "loopcheck/engine/pr_request.h"

#include "loopcheck/engine/fire_history.h"

namespace jiv::loopcheck::pr_request {

coverage::posture::ReviewSettings posture_settings(const settings::Settings& s) {
  coverage::posture::ReviewSettings out;
  out.posture = s.posture;
  out.github_apps = s.github_apps;
  out.required_bots = s.required_bots;
  out.optional_apps = s.optional_apps;
  out.reviewers = s.reviewers;
  out.self_review_required = s.self_review_required;
  for (const auto& p : s.peers) out.peers.push_back({p.provider, p.model, p.identity});
  out.peer_identity = s.peer_identity;
  return out;
}

// Invalid overrides are passed on with valid set to false instead of being dropped, so the output
// has one entry, in order, for each override.
std::vector<coverage::NudgeSetting> nudge_settings(const settings::Settings& s) {
  std::vector<coverage::NudgeSetting> out;
  for (const auto& o : s.nudge_overrides) {
    coverage::NudgeSetting n;
    n.login = o.bot;
    n.review_handle = o.review_handle;
    // A negative count is no count the settings could mean: the entry is invalid.
    n.valid = !o.malformed && !(o.wait_minutes && *o.wait_minutes < 0) && !(o.ceiling && *o.ceiling < 0);
    // A negative count must not reach the cast, where -1 would wrap to the largest unsigned value.
    // It stays unset, as a missing one does.
    if (o.wait_minutes && *o.wait_minutes >= 0) n.wait_minutes = static_cast<std::uint64_t>(*o.wait_minutes);
    if (o.ceiling && *o.ceiling >= 0) n.ceiling = static_cast<std::uint64_t>(*o.ceiling);
    n.enabled = o.enabled;
    out.push_back(std::move(n));
  }
  return out;
}

// Unset gives 2, while a configured 0 or -3 is raised to 1, so the budget always allows a round.
std::int64_t round_budget(const settings::Settings& s) { return s.max_rounds ? std::max<std::int64_t>(*s.max_rounds, 1) : 2; }

// Zero is a real setting here and is kept; only an unset or negative value falls back to 100.
std::int64_t freshness_limit(const settings::Settings& s) {
  return s.carry_interdiff_lines && *s.carry_interdiff_lines >= 0 ? *s.carry_interdiff_lines : 100;
}

coverage::PrFactsRequest build(const review_inputs::ReviewInputs& in, const Setup& setup) {
  namespace posture = coverage::posture;
  const auto ps = posture_settings(in.settings);
  coverage::PrFactsRequest req;
  req.gh_program = setup.gh;
  req.git_program = setup.git;
  req.gh_cwd = setup.cwd;
  // No hosted CI workflow means no checks will ever come: the reader's own test decides.
  req.skip_checks_without_ci = true;
  req.coverage_only = setup.coverage_only;
  req.required_bots = posture::resolved_required_bots_for_author(ps, in.author_harness);
  req.optional_bots = posture::resolved_optional_bots(ps);
  req.bot_reviews_wanted = in.optional_apps_set;
  // The required bots come first, then each optional bot not already listed, so a bot named in
  // both lists appears once.
  req.finding_bots = req.required_bots;
  for (const auto& b : req.optional_bots)
    if (std::find(req.finding_bots.begin(), req.finding_bots.end(), b) == req.finding_bots.end()) req.finding_bots.push_back(b);
  req.attesting_reviewers = setup.attesting_reviewers;
  req.nudge_configs = coverage::resolved_nudge_configs(nudge_settings(in.settings));
  req.head_sha = setup.head;
  req.project_journal = in.events_path;
  req.global_journal = in.global_events_path;
  req.repo_identity = in.repo();
  req.human_approvals_counted = in.github_approval_satisfies;
  req.round_budget = round_budget(in.settings);
  req.freshness_limit = freshness_limit(in.settings);
  req.posture = posture::resolve_posture_config(ps);
  req.local_peers = posture::resolved_local_peer_reviewers_for_author(ps, in.author_harness);
  // The callbacks below capture these local copies by value, since the request is returned and may
  // be used after the inputs are gone.
  const auto project = in.events_path;
  const auto global = in.global_events_path;
  req.events.both = [project, global](std::string_view type, const json_text::Json& d) {
    fire_history::emit_to_both(project, global, type, d);
  };
  req.events.project = [project](std::string_view type, const json_text::Json& d) {
    fire_history::append_loop_event(project, type, d);
  };
  return req;
}

}  // namespace jiv::loopcheck::pr_request
