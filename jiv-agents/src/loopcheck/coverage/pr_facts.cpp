/*
 * Gathers what decides whether a pull request may go on: its state, CI result, review coverage,
 * open findings and merge slot. Journal text is read first, scoped to the head and branch where
 * possible, and is parsed once for the range tiling, the attestation scan and the coverage
 * classification. From there the work takes one of two roads, one resting on the journal and one
 * that also reads bot reviews and comments through gh. Both roads share one tiling record, which
 * the round count must update before coverage is classified from it. The results then feed the
 * posture verdict, the journal event and, last, the merge slot check.
 */
#include "loopcheck/coverage/pr_facts.h"

#include <sys/wait.h>

#include <algorithm>
#include <utility>

#include "base/text/lower.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/query_attestations.h"
#include "loopcheck/coverage/json_pages.h"
#include "loopcheck/coverage/journal_lines.h"
#include "loopcheck/coverage/local_attestation.h"
#include "loopcheck/coverage/review_info.h"
#include "loopcheck/reads/gh_read.h"
#include "loopcheck/reads/read_bounds.h"
#include "review/freshness/freshness.h"
#include "gates/hosted_ci/hosted_ci.h"
#include "merge/authority/authority.h"
#include "merge/authority/slot.h"

namespace jiv::loopcheck::coverage {

namespace {

using bounded_run::GhReadError;
using Fresh = review_freshness::Freshness;

// Folds only A to Z, independent of the locale. Other bytes, such as those of UTF-8 letters, must
// be identical.
bool same_ascii_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// WEXITSTATUS has a meaning only after a normal exit, so a run ended by a signal is ruled out
// first and counts as a failure.
bool exited_zero(const bounded_run::BoundedOutput& o) { return WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0; }

// One gh read: its error, a failed read under `label`, or its stdout.
Result<std::string, GhReadError> gh_run(const PrFactsRequest& req, std::vector<std::string> args, const std::string& label) {
  // An error of the bounded read itself is passed on unchanged. A program that ran but did not
  // exit with zero becomes a failed read that carries the tail of its stderr.
  auto run = bounded_run::bounded_read(req.gh_program, args, req.gh_cwd, label, read_bounds::stopgate_read_timeout());
  if (!run) return tl::make_unexpected(run.error());
  if (!exited_zero(*run)) return tl::make_unexpected(GhReadError::failed(label, gh_read::stderr_tail(run->err)));
  return std::move(run->out);
}

// Keeps two failures apart: a read that failed is reported under `label`, output that is not JSON
// under `parse_label`. Parsing runs with exceptions off, so bad text comes back as a discarded
// value.
Result<nlohmann::json, GhReadError> gh_json(const PrFactsRequest& req, std::vector<std::string> args,
                                            const std::string& label, const std::string& parse_label) {
  auto out = gh_run(req, std::move(args), label);
  if (!out) return tl::make_unexpected(out.error());
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded()) return tl::make_unexpected(GhReadError::parse_failed(parse_label));
  return j;
}

// Places the selector between the subcommand and its flags. Without one, gh picks the pull request
// of the current branch.
std::vector<std::string> pr_args(std::initializer_list<const char*> head, const std::optional<std::string>& selector,
                                 std::initializer_list<const char*> tail) {
  std::vector<std::string> a(head.begin(), head.end());
  if (selector) a.push_back(*selector);
  a.insert(a.end(), tail.begin(), tail.end());
  return a;
}

// A verdict whose reviewed commit the resolver could not fetch was never
// measured against the head: it cannot count as review.
void demote_unmeasured_coverage(CoverageReport& report, const review_freshness::FreshnessResolver& resolver) {
  // With nothing unfetched, the classifier's own count stands. Otherwise the count is rebuilt from
  // zero, because a demoted verdict may already be in it.
  if (resolver.unfetched().empty()) return;
  report.reviewed_count = 0;
  for (auto& v : report.verdicts) {
    if (v.verdict == CoverageVerdict::reviewed && resolver.unfetched().contains(v.reviewed_sha)) {
      v.verdict = CoverageVerdict::stale;
      v.passed = false;
    }
    // Runs after the demotion of the same verdict, so one that has just turned stale is judged in
    // its new state.
    if (verdict_counts(v, report.human_approvals_counted)) ++report.reviewed_count;
  }
}

struct Rounds {
  std::int64_t used = 0;
  bool spent = false;
};

// Counts the rounds and writes the outcome into `tiling` as well, so it must run before any
// classification that should know whether the budget is spent.
Rounds count_rounds(const PrFactsRequest& req, const ReviewJournal& journal, const nlohmann::json& reviews,
                    RangeTiling& tiling) {
  const json_text::Json ordered = json_text::Json(reviews);
  Rounds r;
  r.used = rounds_since_last_pass(journal, &ordered);
  // A budget of zero is treated as one: with no round used the budget is not yet spent, with one
  // it is. For a budget of 3, the third round spends it.
  r.spent = r.used >= std::max<std::int64_t>(req.round_budget, 1);
  // The tiling field is unsigned, so a negative count is stored as zero and does not wrap to a
  // huge number.
  tiling.rounds_used = r.used > 0 ? static_cast<std::uint64_t>(r.used) : 0;
  tiling.rounds_max = req.round_budget;
  tiling.rounds_exhausted = r.spent;
  return r;
}

}  // namespace

std::string_view state_text(PrState s) {
  switch (s) {
    case PrState::open: return "OPEN";
    case PrState::merged: return "MERGED";
    case PrState::closed: return "CLOSED";
    case PrState::other: break;
  }
  return "none";
}

namespace {

// review_attestation is missing here because the scoped read selects those rows by head and
// branch, while these types are read whole. The unscoped read adds it by itself.
constexpr const char* kReviewTypes[] = {"review_coverage", "review_finding", "review_finding_resolved",
                                        "review_invocation"};

// Project text comes first and the global rows follow after a newline, so the first global row
// cannot run into an unfinished last project line.
std::string with_missing_global(std::string text, std::string_view global_text, std::string_view repo) {
  const std::string missing = missing_global_attestations(global_text, text, repo);
  if (!missing.empty()) {
    text += "\n";
    text += missing;
  }
  return text;
}

// Every head the attestation lines of a text name.
std::vector<std::string> attested_heads(std::string_view text) {
  // Heads are kept in order of first appearance and without repeats. The text test on the line
  // only sorts out candidates; the parsed type decides.
  std::vector<std::string> heads;
  journal_lines::for_each_line(text, [&](std::string_view line) {
    if (!journal_lines::may_hold(line, "review_attestation")) return;
    auto ev = journal_lines::parse(line);
    if (!ev || !journal_lines::has_type(*ev, "review_attestation")) return;
    const std::string* h = journal_lines::data_text(*ev, "head_sha");
    if (h != nullptr && !h->empty() && std::find(heads.begin(), heads.end(), *h) == heads.end()) heads.push_back(*h);
  });
  return heads;
}

}  // namespace

// Reads the journals without a scope. The global one is added only when a repository identity is
// given to match its rows against, and only when it is another file, since otherwise the same rows
// would be read twice.
std::string review_journal_text(const std::filesystem::path& project, const std::filesystem::path& global,
                                std::string_view repo) {
  std::vector<std::string> types(std::begin(kReviewTypes), std::end(kReviewTypes));
  types.insert(types.begin(), "review_attestation");
  std::string text = event_store::journal_text(project, types);
  if (repo.empty() || global == project) return text;
  return with_missing_global(std::move(text), event_store::journal_text(global, {"review_attestation"}), repo);
}

// Gives the same kind of text from a narrower read, limited to attestations of this head and
// branch. If either scoped read fails, it falls back to the unscoped overload for both journals,
// so no mix of a partial and a full read is returned.
std::string review_journal_text(const std::filesystem::path& project, const std::filesystem::path& global,
                                std::string_view repo, std::string_view head, std::string_view branch) {
  const bool with_global = !repo.empty() && global != project;
  event_store::AttestationScope scope;
  if (!head.empty()) scope.heads.emplace_back(head);
  scope.branch = std::string(branch);
  std::string global_text;
  if (with_global) {
    // The global journal has to be read before the project one, because the heads found in it
    // widen the scope of the project read.
    auto g = event_store::attestation_scoped_text(global, scope);
    if (!g) return review_journal_text(project, global, repo);
    global_text = std::move(*g);
    // A global attestation is left out when the project holds its identity,
    // and an identity holds its head: the project rows at those heads come too.
    for (std::string& h : attested_heads(global_text)) {
      // The requested head is already in the scope, so only new heads are added.
      if (std::find(scope.heads.begin(), scope.heads.end(), h) == scope.heads.end()) scope.heads.push_back(std::move(h));
    }
  }
  scope.whole_types.assign(std::begin(kReviewTypes), std::end(kReviewTypes));
  auto p = event_store::attestation_scoped_text(project, scope);
  if (!p) return review_journal_text(project, global, repo);
  if (!with_global) return std::move(*p);
  return with_missing_global(std::move(*p), global_text, repo);
}

// Returns the author session of the last coverage event for this pull request that names one.
// Later lines overwrite earlier ones, while an event with a missing or empty session leaves the
// earlier value in place. Fields are taken from "data" when that is an object, else from the
// line's top level.
std::optional<std::string> carry_author_session_forward(std::string_view journal, std::int64_t pr) {
  std::optional<std::string> carried;
  journal_lines::for_each_line(journal, [&](std::string_view line) {
    if (!journal_lines::may_hold(line, "review_coverage")) return;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "review_coverage") return;
    const auto& d = j.contains("data") && j["data"].is_object() ? j["data"] : j;
    if (!d.contains("pr")) return;
    const auto& p = d["pr"];
    // nlohmann counts an unsigned number as an integer too: it is range-checked first.
    if (p.is_number_unsigned()) {
      // A value above INT64_MAX would turn into another number in the cast and could then equal a
      // negative `pr`, so it is rejected before the comparison.
      if (p.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ||
          static_cast<std::int64_t>(p.get<std::uint64_t>()) != pr)
        return;
    } else if (p.is_number_integer()) {
      if (p.get<std::int64_t>() != pr) return;
    } else {
      return;
    }
    if (d.contains("author_session_id") && d["author_session_id"].is_string() &&
        !d["author_session_id"].get<std::string>().empty())
      carried = d["author_session_id"].get<std::string>();
  });
  return carried;
}

// Runs its reads in a fixed order and returns the first error that matters to the decision. A
// missing pull request is no error and yields a default PrInfo. A merged one returns early with a
// clear gate, before CI, coverage, the event and the slot are looked at.
Result<PrInfo, GhReadError> read_pr_info(const PrFactsRequest& req) {
  // The program's file name changes only the labels under which a failed checks read is reported,
  // not the arguments of the call.
  const std::string gh_name = std::filesystem::path(req.gh_program).filename().string();
  const bool adapter = gh_name == "jiv-gh-loopcheck" || gh_name == "jiv-gh-coverage";
  const std::string checks_label = adapter ? "pr_status_rest" : "pr_checks";
  const std::string checks_parse_label = adapter ? "pr_status_rest_parse" : "pr_checks_parse";

  nlohmann::json view;
  // A view handed in by the caller saves one gh call. Otherwise three outcomes are told apart: a
  // failed read, no pull request, and a view.
  if (req.pr_view) {
    view = *req.pr_view;
  } else {
    auto read = gh_read::read_pr_view(req.gh_program, req.gh_cwd, req.pr_selector);
    if (!read) return tl::make_unexpected(read.error());
    if (!*read) return PrInfo{};
    view = std::move(**read);
  }
  // A view of any other JSON type becomes an empty object, so the lookups below find nothing
  // instead of failing on the type.
  if (!view.is_object()) view = nlohmann::json::object();

  PrInfo out;
  const std::string state = string_at(view, "/state");
  // Matches the exact capitals. Any other text, an absent state included, becomes `other`.
  out.state = state == "OPEN" ? PrState::open : state == "MERGED" ? PrState::merged : state == "CLOSED" ? PrState::closed
                                                                                                         : PrState::other;
  if (auto n = view.find("number"); n != view.end() && n->is_number_integer()) {
    // Unsigned values are tested apart because the signed field cannot hold those above INT64_MAX.
    // Such a number is left out, and the field keeps its default.
    if (n->is_number_unsigned()) {
      auto u = n->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) out.number = static_cast<std::int64_t>(u);
    } else {
      out.number = n->get<std::int64_t>();
    }
  }
  // Once the number is known it replaces the caller's selector, so the later reads stay on this
  // pull request even if a branch name would now lead to another.
  const std::optional<std::string> selector = out.number >= 1 ? std::optional(std::to_string(out.number)) : req.pr_selector;
  out.head_oid = string_at(view, "/headRefOid");
  out.head_ref_name = string_at(view, "/headRefName");
  if (std::string a = string_at(view, "/author/login"); !a.empty()) out.pr_author = std::move(a);
  if (auto m = view.find("mergeable"); m != view.end() && m->is_string()) out.mergeable = m->get<std::string>();
  // The state may stand under either of two keys, and its capitals differ between sources, so both
  // are compared without case.
  out.behind = same_ascii_fold(string_at(view, "/mergeStateStatus"), "behind") ||
               same_ascii_fold(string_at(view, "/mergeable_state"), "behind");
  out.base_ref_name = string_at(view, "/baseRefName");
  const std::string& branch = out.head_ref_name;

  review_freshness::FreshnessResolver resolver(req.git_program, req.gh_cwd.string(), out.base_ref_name, req.head_sha,
                                               req.freshness_limit);
  resolver.ensure_local(req.head_sha);
  // The lambda refers to `resolver` and does not copy it. Each freshness question therefore
  // reaches the same object, whose list of unfetched commits the demotion reads after classifying.
  const FreshnessFn fresh = [&resolver](std::string_view c) { return resolver.freshness(c); };
  const std::string text =
      review_journal_text(req.project_journal, req.global_journal, req.repo_identity, req.head_sha, branch);
  const ReviewJournal journal(text, branch, req.head_sha);
  RangeTiling tiling =
      compute_range_tiling(req.git_program, req.gh_cwd, out.base_ref_name, journal, req.round_budget, &fresh);

  // Nothing is left to hold back after the merge, so CI counts as skipped and the gate as clear.
  if (out.state == PrState::merged) {
    out.ci.kind = CiConclusion::Kind::skipped;
    out.review_gate_clear = true;
    out.unreviewed_coverage_only = true;
    return out;
  }

  // Without hosted CI there is nothing to wait for. Skipped is accepted like success in the slot
  // check at the end.
  if (gates::hosted_ci::hosted_ci_not_configured(req.skip_checks_without_ci, req.gh_cwd, req.head_sha)) {
    out.ci.kind = CiConclusion::Kind::skipped;
  } else {
    auto checks = gh_run(req, pr_args({"pr", "checks"}, selector, {"--json", "name,state,bucket,startedAt,workflow"}),
                         checks_label);
    if (!checks) return tl::make_unexpected(checks.error());
    auto payload = json_text::Json::parse(*checks, nullptr, false);
    if (payload.is_discarded()) return tl::make_unexpected(GhReadError::parse_failed(checks_parse_label));
    // Coverage statuses are taken out before the rest is classified, so they have no say in the CI
    // result.
    auto classified = ci_checks::classify_checks_payload(ci_checks::without_coverage_statuses(std::move(payload)));
    if (!classified) return tl::make_unexpected(GhReadError::parse_failed("pr_checks_parse"));
    out.failing_checks = std::move(classified->failing_checks);
    out.ci = classified->ci;
    out.checks_unsettled = classified->checks_unsettled;
  }

  // This scan runs before the rounds are counted here, with the exhausted flag as the tiling
  // computation left it. Its reviewers go into the result on both roads.
  const UnattestedScan first_scan =
      unattested_reviewers_scan(journal, req.attesting_reviewers, fresh, tiling.rounds_exhausted);
  out.unattested_reviewers = first_scan.reviewers;
  out.malformed_attestations = first_scan.unreadable;
  // A session given by the caller wins over one carried forward from the journal.
  const std::optional<std::string> author_session =
      req.author_session ? req.author_session : carry_author_session_forward(text, out.number);

  CoverageInputs in;
  in.journal_text = text;
  in.journal = &journal;
  in.author_session = author_session;
  in.freshness_of = fresh;
  in.branch = branch;
  in.head_sha = req.head_sha;
  // Passed as a pointer: when count_rounds changes the tiling later, the next classification sees
  // it without `in` being filled again.
  in.tiling = &tiling;
  in.pr_author = out.pr_author;
  in.human_approvals_counted = req.human_approvals_counted;

  std::vector<plans::disposition::DispositionBlocker> blockers;
  // The journal road is taken when the caller asks for coverage only, or when no bot is required
  // and none is wanted. One required bot without coverage_only leads to the other road.
  const bool coverage_road = req.coverage_only || (req.required_bots.empty() && !req.bot_reviews_wanted);
  if (coverage_road) {
    // False only when coverage_only passes over bots that are required or wanted: their reviews
    // were then not read, and the classifier has to know that silence from them proves nothing.
    in.reviews_read = !(req.coverage_only && (!req.required_bots.empty() || req.bot_reviews_wanted));
    out.coverage = classify_coverage_tiled(in);
    demote_unmeasured_coverage(out.coverage, resolver);
    blockers = disposition_blockers(journal);
    bool latest_unattested = !first_scan.reviewers.empty();
    Rounds rounds;
    // The extra gh call is made only where a spent budget could matter: coverage is unknown,
    // nothing counts as reviewed, or findings still block.
    if (!req.coverage_only && (out.coverage.unknown || out.coverage.reviewed_count == 0 || !blockers.empty())) {
      auto reviews = gh_json(req, pr_args({"pr", "view"}, selector, {"--json", "reviews"}), "pr_reviews", "pr_reviews_parse");
      if (!reviews) {
        // The round count only refines the first classification: a failed read is told, not returned.
        bounded_run::log_bounded_read_error("round-budget reviews read", reviews.error());
      } else if (reviews->is_object() && reviews->contains("reviews") && (*reviews)["reviews"].is_array()) {
        // The order matters: the count updates the tiling, then coverage is classified again from
        // it. That replaces the whole report, so the demotion must be repeated, and the
        // attestation scan is redone with the new flag.
        rounds = count_rounds(req, journal, (*reviews)["reviews"], tiling);
        out.coverage = classify_coverage_tiled(in);
        demote_unmeasured_coverage(out.coverage, resolver);
        latest_unattested =
            !unattested_reviewers_scan(journal, req.attesting_reviewers, fresh, tiling.rounds_exhausted)
                 .reviewers.empty();
      }
    }
    out.latest_review_activity = "none";
    // Blocking findings stop holding the gate once the rounds are spent, but an unattested
    // reviewer still holds it. If the reviews were not read, `rounds` keeps its defaults and the
    // blockers hold.
    out.review_gate_clear = !latest_unattested && (blockers.empty() || rounds.spent);
    out.unreviewed_coverage_only = req.attesting_reviewers.empty();
  } else {
    // On this road the verdicts of the bots depend on the reviews, so a failed read is returned,
    // not just logged as on the other road.
    auto got = gh_json(req, pr_args({"pr", "view"}, selector, {"--json", "reviews,comments"}), "pr_reviews",
                       "pr_reviews_parse");
    if (!got) return tl::make_unexpected(got.error());
    const nlohmann::json rv = std::move(*got);
    const ReviewInfo info = compute_review_info(rv, req.required_bots, fresh);
    const auto now = time_text::now();
    const nlohmann::json& comments = array_member(rv, "comments");
    const nlohmann::json& reviews = array_member(rv, "reviews");
    auto nudge_for = [&](const std::string& login) {
      const NudgeConfig* config = nullptr;
      for (const auto& c : req.nudge_configs) {
        // Names match if either contains the other, so a config for "gemini" serves
        // "gemini-code-assist" and the reverse. Empty names are excluded first, since an empty
        // text is found in every string. The first match wins, and without one the config stays
        // null.
        if (!c.login.empty() && !login.empty() &&
            (text::unicode_lower(c.login).find(text::unicode_lower(login)) != std::string::npos ||
             text::unicode_lower(login).find(text::unicode_lower(c.login)) != std::string::npos)) {
          config = &c;
          break;
        }
      }
      out.nudges.push_back(classify_bot_nudge(login, comments, config, now));
    };
    for (const auto& b : info.bots_without_verdict) nudge_for(b);
    for (const auto& [b, _] : info.stale_bots) nudge_for(b);

    // Required bots come first and optional ones follow without exact repeats. Only the required
    // list is used for the owed verdicts below.
    std::vector<std::string> bot_union = req.required_bots;
    for (const auto& b : req.optional_bots) {
      if (std::find(bot_union.begin(), bot_union.end(), b) == bot_union.end()) bot_union.push_back(b);
    }

    // gh fills in the owner and repo itself. With --paginate the output may hold several JSON
    // pages one after another, so it goes through the page parser instead of a single parse.
    auto inline_out = gh_run(req, {"api", "repos/{owner}/{repo}/pulls/" + std::to_string(out.number) + "/comments", "--paginate"},
                             "pulls_comments");
    if (!inline_out) return tl::make_unexpected(inline_out.error());
    auto pages = parse_json_pages(*inline_out);
    if (!pages) return tl::make_unexpected(GhReadError::parse_failed("pulls_comments_parse"));
    std::vector<json_text::Json> inline_comments;
    for (auto& page : *pages) {
      // A page that is no array, such as an error object, fails the whole read. Skipping it would
      // drop findings unnoticed.
      if (!page.is_array()) return tl::make_unexpected(GhReadError::parse_failed("pulls_comments_parse"));
      for (auto& c : page) inline_comments.push_back(std::move(c));
    }
    const bool blocking_top = std::any_of(inline_comments.begin(), inline_comments.end(), [](const json_text::Json& c) {
      if (!c.is_object()) return false;
      // Only a reply carries an integer here. A null or absent value marks a top comment, which is
      // the kind that can open a finding.
      auto r = c.find("in_reply_to_id");
      if (r != c.end() && r->is_number_integer()) return false;
      return findings::blocking_severity(string_at(c, "/body")).has_value();
    });
    std::vector<std::string> commit_dates;
    // Commit dates are fetched only when a top comment has a blocking severity, which saves a gh
    // call in the common case. Otherwise the findings are computed with no dates.
    if (blocking_top) {
      auto commits = gh_json(req, pr_args({"pr", "view"}, selector, {"--json", "commits"}), "pr_commits", "pr_commits_parse");
      if (!commits) return tl::make_unexpected(commits.error());
      for (const auto& c : array_member(*commits, "commits")) {
        if (c.is_object() && c.contains("committedDate") && c["committedDate"].is_string()) {
          commit_dates.push_back(c["committedDate"].get<std::string>());
        }
      }
    }
    auto unaddressed = findings::compute_unaddressed_findings(inline_comments, commit_dates, req.finding_bots, bot_union);
    out.unaddressed_findings = std::move(unaddressed.findings);
    out.latest_review_activity = findings::max_ts(info.latest_activity, unaddressed.latest);
    out.bots_without_verdict = info.bots_without_verdict;
    out.stale_bots = info.stale_bots;

    json_text::Json limited = json_text::Json::array();
    for (const auto& bot : info.bots_refused) {
      // Three things must hold for the same comment: its author is the refusing bot, the login is
      // one of two known bots, and the body reads as a usage limit. A refusal for another reason
      // is not reported.
      const bool hit = std::any_of(comments.begin(), comments.end(), [&](const nlohmann::json& c) {
        const std::string login = string_at(c, "/author/login");
        return login_matches_bot(login, bot) &&
               (login_matches_bot(login, "chatgpt-codex-connector") || login_matches_bot(login, "gemini-code-assist")) &&
               body_is_usage_limit(string_at(c, "/body"));
      });
      if (hit) limited.push_back(bot);
    }
    if (!limited.empty() && req.events.project) {
      json_text::Json d = json_text::Json::object();
      d["pr"] = out.number;
      d["bots"] = std::move(limited);
      req.events.project("review_gate_bot_usage_limited", d);
    }

    // Must come before the classification below, which reads the spent budget through `in.tiling`.
    const Rounds rounds = count_rounds(req, journal, reviews, tiling);
    in.reviews = &reviews;
    in.comments = &comments;
    in.bots = bot_union;
    in.reviews_read = true;
    out.coverage = classify_coverage_tiled(in);
    demote_unmeasured_coverage(out.coverage, resolver);
    mark_owed_verdicts(out.coverage.verdicts, req.required_bots);
    blockers = disposition_blockers(journal);

    // Settled means that no bot is still to be waited for. With all verdicts in and no refusal, a
    // single stale bot is enough to keep it false. With refusals as the only obstacle, a reviewed
    // local attestation stands in for the refusing bots. A bot without a verdict leaves it false.
    bool settled = false;
    if (info.bots_without_verdict.empty() && info.bots_refused.empty()) {
      settled = info.stale_bots.empty();
    } else if (info.bots_without_verdict.empty() && info.stale_bots.empty()) {
      // Looks at the verdicts after the demotion, so an attestation of a commit that could not be
      // fetched no longer helps here.
      settled = std::any_of(out.coverage.verdicts.begin(), out.coverage.verdicts.end(), [](const ReviewerVerdict& v) {
        return v.producer == Producer::local_attestation && v.verdict == CoverageVerdict::reviewed;
      });
    }
    // Spent rounds lift two conditions, the unsettled bots and the blocking findings of the
    // journal. Unattested reviewers and unaddressed comments hold the gate however many rounds
    // were used.
    out.review_gate_clear = !((!rounds.spent && !settled) || !out.unattested_reviewers.empty() ||
                              !out.unaddressed_findings.empty()) &&
                            (blockers.empty() || rounds.spent);
    out.unreviewed_coverage_only = false;
  }

  // Taken from the blockers directly, so a hard one is still reported when spent rounds have
  // cleared the gate.
  out.tiling_blocker = std::any_of(blockers.begin(), blockers.end(), [](const auto& b) { return b.hard; });
  // Judged on the final verdicts, after the demotion, so a review turned stale cannot satisfy a
  // posture.
  if (req.posture) out.posture_verdict = posture::posture_verdict(*req.posture, out.coverage.verdicts, req.local_peers);
  // The event is keyed by the pull request number, which carry_author_session_forward matches on a
  // later run. Without a positive number nothing is written.
  if (out.number > 0 && req.events.both) {
    req.events.both("review_coverage",
                    coverage_event_data_full(out.number, out.coverage, req.head_sha, req.repo_identity, author_session,
                                             &tiling, out.posture_verdict ? &*out.posture_verdict : nullptr));
  }
  // The slot is read only when it could be the last obstacle, after CI and the gate have passed.
  if ((out.ci.kind == CiConclusion::Kind::success || out.ci.kind == CiConclusion::Kind::skipped) && out.review_gate_clear) {
    const auto reading = merge_slot::slot_holder_read(req.gh_cwd, out.base_ref_name);
    if (const auto* holder = std::get_if<merge_slot::HeldBy>(&reading)) {
      // Forms the magnitude of a negative number without negating INT64_MIN, which would overflow:
      // for -5 it is 4 + 1, and for INT64_MIN it is INT64_MAX + 1, computed unsigned.
      const std::uint64_t self = out.number < 0 ? static_cast<std::uint64_t>(-(out.number + 1)) + 1
                                                : static_cast<std::uint64_t>(out.number);
      if (holder->pr != self) out.merge_slot_holder = holder->pr;
    }
  }
  // Moved out last, because `in` and the event data refer to the tiling until here.
  out.range_tiling = std::move(tiling);
  return out;
}

// True when a required bot's refusal is the only thing in the way. Unknown coverage, an empty
// verdict list, or a spent budget with at least one counted review each rule it out at once.
bool awaiting_review_only(const PrInfo& info) {
  const auto& r = info.coverage;
  if (r.unknown) return false;
  if (info.range_tiling.rounds_exhausted && r.reviewed_count != 0) return false;
  if (r.verdicts.empty()) return false;
  bool refused_required = false;
  for (const auto& v : r.verdicts) {
    // A review that counts ends the wait. A human approval does so only if approvals are counted
    // and it is not the author's own; otherwise the loop goes on as if it were absent.
    if (v.verdict == CoverageVerdict::reviewed && (!v.human_approval || (r.human_approvals_counted && !v.author_approval))) {
      return false;
    }
    if (v.verdict == CoverageVerdict::refused && v.required) refused_required = true;
  }
  // The refusal alone is not enough: a silent or stale bot, an open finding or a missing
  // attestation would each be something else to wait for.
  return refused_required && info.bots_without_verdict.empty() && info.stale_bots.empty() &&
         info.unaddressed_findings.empty() && info.unattested_reviewers.empty();
}

}  // namespace jiv::loopcheck::coverage
