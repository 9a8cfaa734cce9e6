/*
 * Decides the review-coverage command and returns an exit code with a JSON document.
 * decide_review_coverage parses the flags, resolves inputs and author session, fixes the head to
 * judge, adds a self-review floor where it applies, and then reads the PR through the request that
 * pr_request builds. The order matters: the head and the final reviewer list must be known before
 * the request is built. Failed reads go through unknown_row or a plain error document, and
 * run_review_coverage prints whatever was decided.
 */
#include "loopcheck/engine/review_coverage_verb.h"

#include <cstdio>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/journal_text.h"
#include "loopcheck/coverage/coverage_classify.h"
#include "loopcheck/coverage/self_review_floor.h"
#include "loopcheck/engine/coverage_status.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/pr_request.h"
#include "loopcheck/engine/review_inputs.h"
#include "os/env/env.h"

namespace jiv::loopcheck::review_coverage_verb {

namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;
using bounded_run::GhReadError;

// Returned as the "usage" field of a JSON document, not printed raw, so help output can be parsed
// like every other answer.
constexpr std::string_view kUsage = R"USAGE(usage: jiv-agents review-coverage --cwd <dir> [--pr <n>] [--head <sha>] [--session-id <id>]
       [--events <p>] [--global-events <p>] [--settings <p>] [--global-settings <p>]
       [--gh-bin <p>] [--git-bin <p>] [--author-harness <h>]

Computes and emits the review_coverage event for a PR using the exact
resolver and emitter the stop hook uses (resolve_review_inputs +
read_pr_info), so any session that can open a PR can also satisfy the
gate that guards it. Read-only against GitHub, append-only against the
event logs.

There is no way to assert coverage without performing the reads: no
--force, no --assume-covered, no skip key. A caller wanting a green gate
must cause a review to exist.

Manifest-less defaults, both strict: external review reads are ON
(no_external=false - the manifest field can only relax them, so its
absence must not), and the author session is --session-id, else the
harness_session_id scanned from <cwd>/.jiv/target-state.md, else none
(the payload then omits self_attested_count rather than report an
unmeasured 0).

Exits: 0 emitted a row; 3 no PR for the selector; 4 gh read failed
(emitted row is unknown unless a pass attested at this exact head makes
it known); 2 bad arguments.

On exit 4 stdout additionally carries graphql_remaining /
graphql_exhausted (plus a reason string when exhausted), so a degraded
read is distinguishable from a genuinely unreviewed one. The persisted
row keeps the bare unknown schema.)USAGE";

constexpr const char* kSecondary =
    "GitHub secondary rate limit refused this gh read (a burst limit, distinct from the hourly quota; advertised "
    "remaining stays healthy). Stop retrying for a few minutes.";

std::pair<int, std::string> doc(int code, const Json& j) { return {code, j.dump()}; }

Json error_doc(const std::string& e) {
  Json j = Json::object();
  j["error"] = e;
  return j;
}

struct Flags {
  std::optional<std::string> cwd, pr, head, session_id, events, global_events, settings, global_settings, gh_bin, git_bin,
      author_harness;
};

// A timed-out read writes no row and probes no quota. The quota keys are still present, as null,
// so that readers find the same fields as on other exit 4 answers.
Json timeout_doc(const GhReadError& e) {
  Json j = Json::object();
  j["error"] = e.render();
  j["outcome"] = "timeout";
  j["emitted"] = false;
  j["graphql_remaining"] = nullptr;
  j["graphql_exhausted"] = nullptr;
  return j;
}

// Selector and branch are null when unknown, which keeps "no selector given" apart from a selector
// that matched nothing.
Json no_pr_doc(const Flags& f, const std::string& git, const fs::path& dir) {
  Json j = Json::object();
  j["coverage"] = "none";
  j["emitted"] = false;
  j["reason"] = "no PR for the selector";
  j["selector"] = f.pr ? Json(*f.pr) : Json(nullptr);
  auto branch = gh_read::git_head_branch(git, dir);
  j["branch"] = branch ? Json(*branch) : Json(nullptr);
  return j;
}

// Zero stands for "no number known": a missing selector or a branch name such as "feature" gives
// 0, while "7" gives 7. Callers test for at least 1 before filing a row under the number.
std::int64_t pr_number_of(const std::optional<std::string>& pr) {
  if (!pr) return 0;
  return text::parse_decimal<std::int64_t>(*pr).value_or(0);
}

}  // namespace

// Works out whether a failed gh read was a secondary rate limit or may reflect the GraphQL quota.
// The two results exclude each other: a secondary refusal returns no quota.
QuotaRead exit4_quota(const std::string& gh, const fs::path& dir, const std::string& label, const std::string& detail) {
  QuotaRead out;
  std::string lower = detail;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool rate_limit = lower.find("rate limit") != std::string::npos;
  const bool graphql = gh_read::is_graphql_read(label);
  std::optional<gh_read::GraphqlQuota> quota;
  // The quota is probed only when it can explain the failure: the message mentions a rate limit in
  // any letter case, or the read itself used GraphQL.
  if (rate_limit || graphql) quota = gh_read::probe_graphql_quota(gh, dir);
  out.secondary = gh_read::refusal_is_secondary(detail, quota, graphql);
  // For a read that is not GraphQL the probe serves only to classify the refusal; its numbers
  // would not explain the failure and are left out.
  if (!out.secondary && graphql) out.quota = quota;
  return out;
}

// Null means the quota was not measured, which differs from false. With 0 remaining the fields are
// 0 and true and a reason is added; with 12 remaining they are 12 and false, without one.
void insert_quota_diagnostic(Json& d, const std::optional<gh_read::GraphqlQuota>& quota) {
  d["graphql_remaining"] = quota ? Json(quota->remaining) : Json(nullptr);
  d["graphql_exhausted"] = quota ? Json(quota->remaining == 0) : Json(nullptr);
  if (quota && quota->remaining == 0) {
    d["reason"] = gh_read::graphql_exhausted_reason(*quota, static_cast<std::int64_t>(time_text::now_epoch_secs()));
  }
}

std::pair<int, std::string> decide_review_coverage(std::vector<std::string> args) {
  if (!args.empty() && args.front() == "review-coverage") args.erase(args.begin());
  // Help is looked for before any flag is parsed, so it is answered even when --cwd is missing or
  // another argument is wrong.
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      Json j = Json::object();
      j["usage"] = kUsage;
      return doc(0, j);
    }
  }
  Flags f;
  const std::pair<const char*, std::optional<std::string>*> table[] = {
      {"--cwd", &f.cwd},
      {"--pr", &f.pr},
      {"--head", &f.head},
      {"--session-id", &f.session_id},
      {"--events", &f.events},
      {"--global-events", &f.global_events},
      {"--settings", &f.settings},
      {"--global-settings", &f.global_settings},
      {"--gh-bin", &f.gh_bin},
      {"--git-bin", &f.git_bin},
      {"--author-harness", &f.author_harness},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool taken = false;
    for (const auto& [name, slot] : table) {
      const std::string_view n(name);
      if (a == n) {
        // The next argument is taken as the value whatever it looks like, even with a leading
        // dash. A repeated flag keeps its last value.
        if (i + 1 >= args.size()) return doc(2, error_doc("unknown or valueless argument: " + a));
        *slot = args[++i];
        taken = true;
        break;
      }
      // The character after the name must be '=', so "--pr=7" gives "7" while a longer flag that
      // merely starts with "--pr" does not match.
      if (a.size() > n.size() && a.starts_with(n) && a[n.size()] == '=') {
        *slot = a.substr(n.size() + 1);
        taken = true;
        break;
      }
    }
    // Only leftovers with a dash are refused; other stray words are ignored.
    if (!taken && a.starts_with("-")) return doc(2, error_doc("unknown or valueless argument: " + a));
  }
  if (!f.cwd) return doc(2, error_doc("--cwd is required"));

  // An explicit flag beats the environment variable, which beats the built-in name.
  const std::string gh = f.gh_bin ? *f.gh_bin : env::var("JIV_LOOPCHECK_GH_BIN").value_or("jiv-gh-coverage");
  const std::string git = f.git_bin ? *f.git_bin : env::var("JIV_LOOPCHECK_GIT_BIN").value_or("git");
  const std::string jiv = loopcheck_jiv_bin();
  const fs::path dir = *f.cwd;
  auto opt_path = [](const std::optional<std::string>& p) {
    return p ? std::optional<fs::path>(*p) : std::nullopt;
  };
  const auto inputs = review_inputs::resolve_review_inputs(dir, opt_path(f.events), opt_path(f.global_events),
                                                           opt_path(f.settings), opt_path(f.global_settings),
                                                           f.author_harness);
  const std::optional<std::string> author_session =
      f.session_id ? f.session_id : review_inputs::resolve_manifest_author(dir);
  const std::string repo = inputs.repo();

  std::vector<std::string> reviewers = inputs.local_reviewers;
  const auto ps = pr_request::posture_settings(inputs.settings);
  const auto required = coverage::posture::resolved_required_bots_for_author(ps, inputs.author_harness);

  // Captures the reviewers by reference, so the name the self-review floor may add further down is
  // included: no status is published before that step.
  auto publish = [&](std::int64_t pr, const std::string& head, const coverage::CoverageReport& report,
                     bool rounds_exhausted) {
    coverage_status::PublishRequest p;
    p.gh = gh;
    p.jiv = jiv;
    p.cwd = dir;
    p.repo = repo;
    p.pr = pr;
    p.pr_head = head;
    p.event_head = head;
    p.report = report;
    p.required_bots = required.size();
    p.optional_apps_set = inputs.optional_apps_set;
    p.reviewers = reviewers;
    p.rounds_exhausted = rounds_exhausted;
    coverage_status::publish_coverage_status(p);
  };

  // A failed read still leaves a row: unknown, unless a pass attested at this
  // very head makes it known.
  auto unknown_row = [&](std::int64_t pr, const std::string& head, const GhReadError& e, bool classify,
                         bool settled) {
    coverage::CoverageReport report;
    report.unknown = true;
    // Without classify the row stays plainly unknown. With it, the journals are searched for
    // attestations, and the freshness function compares each commit with this head alone, since a
    // failed read gives no basis for carrying a pass over from an older one.
    if (classify) {
      const std::string text = coverage::review_journal_text(inputs.events_path, inputs.global_events_path, repo);
      coverage::CoverageInputs in;
      in.journal_text = text;
      in.freshness_of = [head](std::string_view c) { return review_freshness::exact_head_freshness(c, head); };
      in.head_sha = head;
      report = coverage::classify_coverage_tiled(in);
    }
    // The two null arguments stand for the range tiling and posture verdict, which only a
    // successful read provides.
    Json row = coverage::coverage_event_data_full(pr, report, head, repo, author_session, nullptr, nullptr);
    // The row is emitted before the quota fields are added to its copy, so they appear in the
    // printed answer but not in the journals.
    fire_history::emit_to_both(inputs.events_path, inputs.global_events_path, "review_coverage", row);
    if (classify && settled) publish(pr, head, report, false);
    const auto q = exit4_quota(gh, dir, e.label, e.detail);
    Json out = row;
    insert_quota_diagnostic(out, q.quota);
    if (q.secondary) out["reason"] = kSecondary;
    return doc(4, out);
  };

  // The head comes from --head, else from the PR that --pr selects, else from the local checkout.
  // Settled marks the first two; the local commit may differ from what the PR has on GitHub.
  std::string head;
  bool settled = false;
  if (f.head) {
    head = *f.head;
    settled = true;
  } else if (f.pr) {
    auto got = gh_read::read_pr_head_oid(gh, dir, f.pr);
    if (!got) {
      if (got.error().kind == GhReadError::Kind::timeout) return doc(4, timeout_doc(got.error()));
      // No head is known here, so there is nothing to match attestations against: the row carries
      // an empty head, skips classification and is not published.
      return unknown_row(pr_number_of(f.pr), "", got.error(), false, false);
    }
    if (!*got) return doc(3, no_pr_doc(f, git, dir));
    head = (*got)->first;
    settled = true;
  } else {
    head = gh_read::git_head_sha(git, dir);
  }

  // The floor applies only when nothing else is configured to review: no required bots, no
  // optional apps and no reviewers in the settings. Self-review must also be required and the
  // author harness not declared as none.
  const bool floor_applies = required.empty() && !inputs.optional_apps_set && inputs.settings.reviewers.empty() &&
                             inputs.self_review_required && !inputs.author_harness_none;
  if (floor_applies) {
    const bool code = coverage::self_review_floor::classify_payload_for_floor(gh, git, dir, f.pr);
    if (auto name = coverage::self_review_floor::floor_self_review(reviewers, false, code, true)) reviewers.push_back(*name);
  }

  // The setup copies the reviewer list, so a floor reviewer added after this point would not count
  // as an attesting reviewer.
  pr_request::Setup setup{gh, git, dir, head, reviewers, false};
  auto req = pr_request::build(inputs, setup);
  req.pr_selector = f.pr;
  req.author_session = author_session;
  auto read = coverage::read_pr_info(req);
  if (!read) {
    const auto& e = read.error();
    if (e.kind == GhReadError::Kind::timeout) return doc(4, timeout_doc(e));
    // A row needs a PR number to be filed under. With "--pr 7" an unknown row is written for 7;
    // with a branch name or no selector, only the error document below is returned and nothing is
    // emitted.
    if (const auto n = pr_number_of(f.pr); n >= 1) return unknown_row(n, head, e, true, settled);
    Json out = Json::object();
    out["error"] = "gh read failed: " + e.label;
    out["detail"] = e.detail;
    out["emitted"] = false;
    const auto q = exit4_quota(gh, dir, e.label, e.detail);
    insert_quota_diagnostic(out, q.quota);
    if (q.secondary) out["reason"] = kSecondary;
    return doc(4, out);
  }
  const auto& pr = *read;
  if (pr.number == 0) return doc(3, no_pr_doc(f, git, dir));
  // Only an open PR gets a status; a closed or merged one still has its coverage returned with
  // exit 0.
  if (pr.state == coverage::PrState::open) publish(pr.number, head, pr.coverage, pr.range_tiling.rounds_exhausted);
  std::optional<std::string> session = author_session;
  // With no session from the flag or manifest, the one recorded in earlier review_coverage rows
  // for this PR is used. It affects only the returned document, as the read has already run
  // without it.
  if (!session) {
    session = coverage::carry_author_session_forward(event_store::journal_text(inputs.events_path, {"review_coverage"}),
                                                     pr.number);
  }
  return doc(0, coverage::coverage_event_data_full(pr.number, pr.coverage, head, repo, session, &pr.range_tiling,
                                                   pr.posture_verdict ? &*pr.posture_verdict : nullptr));
}

// The document goes to stdout whole, whatever the exit code, and its error text is repeated on
// stderr for people. An answer without an error field, such as exit 3, leaves stderr quiet.
int run_review_coverage(const std::vector<std::string>& args) {
  auto [code, text] = decide_review_coverage(args);
  if (code != 0) {
    // Parsing with exceptions off yields a value that is not an object when the text is bad, so
    // the check below simply skips the message.
    auto j = Json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("error") && j["error"].is_string())
      std::fprintf(stderr, "review-coverage: %s\n", j["error"].get<std::string>().c_str());
  }
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  return code;
}

}  // namespace jiv::loopcheck::review_coverage_verb
