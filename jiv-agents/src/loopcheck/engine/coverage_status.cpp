/*
 * Publishes the review coverage of a PR head as commit statuses through the gh program.
 * publish_coverage_status first refuses bad or mismatched targets, then honours the override
 * label, then computes a verdict, and asks for an operator waiver only when that verdict is
 * not_covered. Each path that posts a verdict also posts the instrument status, so readers can
 * tell an uncovered head from a failed read. Failed reads become an unknown state, and failed
 * posts are logged without stopping the rest.
 */
#include "loopcheck/engine/coverage_status.h"

#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "loopcheck/engine/settings_file.h"
#include "loopcheck/reads/gh_read.h"
#include "loopcheck/reads/read_bounds.h"

namespace jiv::loopcheck::coverage_status {

namespace fs = std::filesystem;
using bounded_run::BoundedOutput;
using bounded_run::GhReadError;

namespace {

// Compared for exact equality with the recorded decision; any other wording counts as not waived.
constexpr std::string_view kInForce = "review coverage waived for this head";
// GitHub limits a status description to 140 characters.
constexpr std::size_t kDescriptionCap = 140;

std::string head8(std::string_view head) { return std::string(head.substr(0, 8)); }

void say(const std::string& line) { std::fprintf(stderr, "review-coverage publisher: %s\n", line.c_str()); }

Result<BoundedOutput, GhReadError> gh_read_of(const std::string& gh, const fs::path& cwd,
                                              const std::vector<std::string>& args, std::string_view label) {
  return bounded_run::bounded_read(gh, args, cwd, label, read_bounds::stopgate_read_timeout());
}

// Demands a full 40-digit hex commit id in either case, because the head becomes part of the API
// path. An abbreviated id is refused.
bool valid_head(std::string_view head) {
  if (head.size() != 40) return false;
  for (char c : head)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// not_measurable is kept apart from not_covered so that a failed read is posted as pending, not as
// a failure.
enum class Verdict { covered, not_covered, not_measurable };

// Once the rounds are exhausted, any review is enough and the code-review demand below is dropped,
// but an unknown report still cannot be judged.
Verdict verdict_of(const PublishRequest& req) {
  const auto& r = req.report;
  if (req.rounds_exhausted) {
    if (r.unknown) return Verdict::not_measurable;
    return r.reviewed_count != 0 ? Verdict::covered : Verdict::not_covered;
  }
  bool covered = r.reviewed_count != 0 && !r.unknown;
  bool wants_code_review = false;
  for (const auto& name : req.reviewers)
    if (settings::normalize_reviewer(name) == "code-review") wants_code_review = true;
  // When code-review is among the reviewers, other reviews do not suffice: coverage must be earned
  // again by a local attestation of that name with a reviewed verdict. Two bot reviews without it
  // end as not_covered.
  if (covered && wants_code_review) {
    covered = false;
    for (const auto& v : r.verdicts)
      if (v.producer == coverage::Producer::local_attestation &&
          settings::normalize_reviewer(v.name) == "code-review" && v.verdict == coverage::CoverageVerdict::reviewed)
        covered = true;
  }
  if (covered) return Verdict::covered;
  return r.unknown ? Verdict::not_measurable : Verdict::not_covered;
}

void post_instrument(const PublishRequest& req, bool unavailable) {
  auto [state, description] = coverage_instrument_status(unavailable, req.pr_head);
  post_coverage_status(req.gh, req.cwd, req.pr_head, kUnavailableContext, state, description);
}

// The override label, read up to three times: true or false, or none when
// every read failed.
std::optional<bool> override_label(const PublishRequest& req) {
  // The jq filter prints the bare word true or false, so any other output counts as a failed read
  // and not as a missing label.
  const std::vector<std::string> args = {"pr",     "view", std::to_string(req.pr), "--json",
                                         "labels", "--jq", R"([.labels[].name] | index("coverage-override") != null)"};
  // At most three reads with two pauses between them; there is no pause after the last.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto text = bounded_success_text(gh_read_of(req.gh, req.cwd, args, "coverage_override_label"));
    if (text == "true") return true;
    if (text == "false") return false;
    if (attempt < 3) {
      // The pause is spent out of the fire's own time: a retry that would run
      // the fire past its deadline is not made.
      constexpr read_bounds::Ms kPause{5000};
      if (read_bounds::clamp_to_fire_deadline(kPause) < kPause) break;
      say("override label read attempt " + std::to_string(attempt) + " failed; retrying");
      // A caller's hook takes the place of the real sleep, so a run need not actually wait.
      if (req.pause)
        req.pause(std::chrono::seconds(5));
      else
        std::this_thread::sleep_for(kPause);
    }
  }
  return std::nullopt;
}

}  // namespace

// Empty output from a successful read gives an empty string, not none; callers rely on this to
// tell "nothing there" from "could not read".
std::optional<std::string> bounded_success_text(const Result<BoundedOutput, GhReadError>& r) {
  if (!r || r->status != 0) return std::nullopt;
  return std::string(text::trim(text::utf8_lossy(r->out), text::Blanks::Unicode));
}

std::pair<std::string, std::string> coverage_instrument_status(bool unavailable, std::string_view head) {
  if (unavailable) return {"pending", coverage_unavailable_description(head)};
  return {"success", "coverage read healthy at " + head8(head)};
}

std::string uncovered_status_description(std::string_view head, std::int64_t pr) {
  return "no covered review at " + head8(head) + "; run `jiv do target request-self-review --pr " + std::to_string(pr) +
         "`";
}

std::string coverage_unavailable_description(std::string_view head) {
  return "coverage read unavailable at " + head8(head) + "; retry the review verb";
}

// gh fills in :owner and :repo from the repository in cwd, so cwd must belong to the repository
// that holds the commit.
void post_coverage_status(const std::string& gh, const fs::path& cwd, std::string_view head, std::string_view context,
                          std::string_view state, std::string_view description) {
  const std::vector<std::string> args = {"api",
                                         "repos/:owner/:repo/statuses/" + std::string(head),
                                         "--method",
                                         "POST",
                                         "-f",
                                         "state=" + std::string(state),
                                         "-f",
                                         "context=" + std::string(context),
                                         "-f",
                                         "description=" + std::string(description)};
  auto r = gh_read_of(gh, cwd, args, "coverage_status_post");
  // A command that did not run and one that exited non-zero are brought into one error type, so
  // both are logged the same way.
  std::optional<GhReadError> failure;
  if (!r)
    failure = r.error();
  else if (r->status != 0)
    failure = GhReadError::failed("coverage_status_post", gh_read::stderr_tail(r->err));
  if (failure) bounded_run::log_bounded_read_error("review-coverage publisher", *failure);
}

// A head without such a status yields an empty string through the jq fallback, so none means only
// that the read failed. The filter spells out the context name and has to be kept in step with
// kContext.
std::optional<std::string> current_coverage_description(const std::string& gh, const fs::path& cwd,
                                                        std::string_view head) {
  return bounded_success_text(
      gh_read_of(gh, cwd,
                 {"api", "repos/:owner/:repo/commits/" + std::string(head) + "/status", "--jq",
                  R"([.statuses[] | select(.context == "jiv/review-coverage")] | first | .description // "")"},
                 "coverage_status_read"));
}

// An empty vector means the read worked and held no operator rows; current_law_status treats that
// as not waived, but none as unknown.
std::optional<std::vector<nlohmann::json>> operator_law_rows(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto d = j.find("decisions");
  if (d == j.end() || !d->is_array()) return std::nullopt;
  std::vector<nlohmann::json> out;
  for (const auto& row : *d)
    if (row.is_object())
      if (auto a = row.find("authority_source"); a != row.end() && a->is_string() && a->get<std::string>() == "operator")
        out.push_back(row);
  return out;
}

LawStatus current_law_status(const std::string& jiv, const fs::path& cwd, const std::string& subject) {
  auto r = bounded_run::bounded_read(jiv, {"backlog", "decisions", subject, "--lane", "law", "--state", "live", "--json"},
                                     cwd, "coverage_law_read", read_bounds::stopgate_read_timeout());
  if (!r || r->status != 0) return LawStatus::unknown;
  auto rows = operator_law_rows(r->out);
  if (!rows) return LawStatus::unknown;
  if (rows->empty()) return LawStatus::not_waived;
  // With several live operator rows there is no single decision to follow, so the answer is
  // unknown even if they agree.
  if (rows->size() > 1) return LawStatus::unknown;
  auto decision = rows->front().find("decision");
  if (decision == rows->front().end() || !decision->is_string()) return LawStatus::unknown;
  return decision->get<std::string>() == kInForce ? LawStatus::waived : LawStatus::not_waived;
}

// Looks for a waiver of this exact head first, under a subject such as
// "review-coverage-waiver:owner/name#7@" plus the full commit, then for the standing one. The
// pinned waiver ends with the head it names, while the standing one covers every head.
Waiver operator_waiver(const std::string& jiv, const fs::path& cwd, std::string_view repo, std::int64_t pr,
                       std::string_view head) {
  Waiver out;
  // Without a repo or head no pinned subject can be formed, so that lookup is skipped and does not
  // count as unknown.
  if (!repo.empty() && !head.empty()) {
    auto pinned = current_law_status(
        jiv, cwd, "review-coverage-waiver:" + std::string(repo) + "#" + std::to_string(pr) + "@" + std::string(head));
    if (pinned == LawStatus::waived) {
      out.text = "head-pinned operator waiver at " + head8(head);
      return out;
    }
    out.unknown = pinned == LawStatus::unknown;
  }
  auto standing = current_law_status(jiv, cwd, "review-coverage-waiver");
  if (standing == LawStatus::waived) {
    out.text = "standing operator law";
    // A standing waiver settles the matter, so an earlier failed pinned lookup no longer counts.
    out.unknown = false;
    return out;
  }
  // Either lookup failing keeps the result unknown: pinned unknown and standing not waived still
  // give unknown.
  out.unknown = out.unknown || standing == LawStatus::unknown;
  return out;
}

// The first three checks return before any gh or jiv call and post nothing, not even the
// instrument status.
void publish_coverage_status(const PublishRequest& req) {
  if (req.pr < 1 || !valid_head(req.pr_head)) {
    say("not posting for invalid target pr=" + std::to_string(req.pr) + " head=" + req.pr_head);
    return;
  }
  if (req.required_bots == 0 && req.reviewers.empty() && !req.optional_apps_set) {
    say("not posting for " + req.pr_head + ": no review lane configured");
    return;
  }
  // Coverage computed for one commit must not be published on another, for example after a push in
  // between.
  if (req.event_head != req.pr_head) {
    say("not posting for PR head " + req.pr_head + ": event describes " + req.event_head);
    return;
  }
  auto label = override_label(req);
  // An empty optional does not equal true, so an unreadable label goes on to the next block.
  if (label == true) {
    // The start of this description is what later runs look for when they cannot read the label,
    // so its "coverage-override" prefix must stay.
    post_coverage_status(req.gh, req.cwd, req.pr_head, kContext, "success", "coverage-override label applied on the PR");
    post_instrument(req, false);
    return;
  }
  // With the label unreadable, a computed failure could overwrite a valid override. The
  // description already on the head decides: an override marker is left alone, while any other
  // text, or none, lets the computed verdict through.
  if (!label) {
    auto current = current_coverage_description(req.gh, req.cwd, req.pr_head);
    if (!current) {
      say("override label and current description unreadable; publishing computed verdict for " + req.pr_head);
    } else if (current->size() > 16 && current->starts_with("coverage-override")) {
      say("not posting for " + req.pr_head + ": protected existing coverage-override marker");
      return;
    } else {
      say("override label unreadable; current description '" + *current +
          "' is not an override, publishing computed verdict for " + req.pr_head);
    }
  }

  const Verdict v = verdict_of(req);
  Waiver waiver;
  // A waiver can only excuse a head known to be uncovered. An unmeasurable one stays pending and
  // is not waived.
  if (v == Verdict::not_covered) {
    waiver = operator_waiver(req.jiv, req.cwd, req.repo, req.pr, req.pr_head);
    if (waiver.text) {
      say("operator waiver green for " + req.pr_head + ": " + *waiver.text);
      post_coverage_status(req.gh, req.cwd, req.pr_head, kContext, "success", *waiver.text);
      post_instrument(req, false);
      return;
    }
  }
  switch (v) {
    case Verdict::covered:
      post_coverage_status(req.gh, req.cwd, req.pr_head, kContext, "success",
                           "covered: " + std::to_string(req.report.reviewed_count) + " reviewed at " + head8(req.pr_head));
      break;
    case Verdict::not_covered: {
      std::string d = uncovered_status_description(req.pr_head, req.pr);
      // Says that the waiver could not be checked, so the failure is not read as a refusal. With a
      // four-digit PR number the text comes to 115 bytes, so the cut below only matters if the
      // wording grows.
      if (waiver.unknown) d += "; operator waiver authority unknown";
      if (d.size() > kDescriptionCap) d.resize(kDescriptionCap);
      post_coverage_status(req.gh, req.cwd, req.pr_head, kContext, "failure", d);
      break;
    }
    case Verdict::not_measurable:
      post_coverage_status(req.gh, req.cwd, req.pr_head, kContext, "pending", coverage_unavailable_description(req.pr_head));
      break;
  }
  // An uncovered head still reports a healthy instrument, because the read itself worked.
  post_instrument(req, v == Verdict::not_measurable);
}

}  // namespace jiv::loopcheck::coverage_status
