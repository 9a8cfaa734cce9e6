// The target stop decision: a ladder of gates tried in order, the cheap local
// checks first and anything that runs gh only once the session claims to be
// done or has stopped without progress.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "drivers/codex/codex_loaded.h"
#include "gates/acceptance/acceptance.h"
#include "gates/delivery/delivery.h"
#include "graph/store/graph_path.h"
#include "home/paths/paths.h"
#include "journal/store_remote/store_remote.h"
#include "loopcheck/coverage/awaiting_merge.h"
#include "loopcheck/coverage/plan_fidelity.h"
#include "loopcheck/coverage/self_review_floor.h"
#include "loopcheck/engine/block_reason.h"
#include "loopcheck/engine/budget.h"
#include "loopcheck/engine/coverage_status.h"
#include "loopcheck/engine/pr_request.h"
#include "loopcheck/engine/decision.h"
#include "loopcheck/engine/holds.h"
#include "loopcheck/engine/intent.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/review_findings.h"
#include "loopcheck/engine/review_inputs.h"
#include "loopcheck/engine/session_binding.h"
#include "loopcheck/engine/watch_lease.h"
#include "loopcheck/engine/settings_file.h"
#include "loopcheck/reads/bounded_run.h"
#include "loopcheck/reads/gh_read.h"
#include "loopcheck/reads/read_bounds.h"
#include "loops/cancel/cancel_sentinel.h"
#include "mail/announce_read/announce_read.h"
#include "loops/pause/loops_pause.h"
#include "needs/distress/distress.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "pr_watch/gh_budget/gh_budget.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::loopcheck {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using R = TerminationReason;

namespace {

// A manifest may be up to 16 MiB.
constexpr std::size_t kManifestCap = std::size_t{16} << 20;
// Two hours, used for the claim when the manifest gives no lease time or one that lease_ms
// rejects.
constexpr std::int64_t kDefaultLeaseMs = 7'200'000;

// The first member is 0 for a block as well as for an allow; the decision itself travels in the
// text.
std::pair<int, std::string> answer(std::string_view decision, std::optional<R> reason, std::string_view message,
                                   std::uint64_t fires = 0, std::optional<std::string> fingerprint = std::nullopt) {
  return {0, completion_output::allow_output(decision, reason, message, fires, std::move(fingerprint))};
}

// The manifest text as the decision reads it; a file that is not UTF-8 text is
// as unreadable as a missing one.
Result<std::string, std::string> read_manifest(const fs::path& path) {
  auto text = safe_read::read_regular(path, kManifestCap);
  if (!text) return tl::make_unexpected(text.error().reason);
  if (!text::valid_utf8(*text)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*text);
}

using finalize::is_null_word;

std::optional<std::string> node_of(std::string_view manifest) { return settings::manifest_node(manifest); }

// Only the claim lease reads durations this way: an h, m or s suffix, else
// seconds, and only a positive product counts.
std::optional<std::int64_t> lease_ms(std::string_view text) {
  std::string_view t = text::trim(text);
  if (t.empty()) return std::nullopt;
  // A bare number is read as seconds. "90m" gives 90 * 60,000 = 5,400,000 ms and "45" gives 45,000
  // ms, while "0h" has no positive product and yields nothing, which sends the caller to its
  // default.
  std::int64_t mult = 1000;
  char last = t.back();
  if (last == 'h' || last == 'm' || last == 's') {
    mult = last == 'h' ? 3'600'000 : last == 'm' ? 60'000 : 1000;
    t.remove_suffix(1);
  }
  auto n = text::parse_decimal<std::int64_t>(text::trim(t), text::DecimalForm{true, true, false});
  if (!n) return std::nullopt;
  // The product is taken in 128 bits because a large count of hours would overflow 64; anything
  // above INT64_MAX is then clamped to it.
  __int128 product = static_cast<__int128>(*n) * mult;
  if (product <= 0) return std::nullopt;
  if (product > INT64_MAX) return INT64_MAX;
  return static_cast<std::int64_t>(product);
}

// The context the gates share for one fire. It keeps a reference to the arguments, so they must
// outlive it. The journal paths, harness and clock are filled in after gate 6, and nothing may be
// emitted before that. A session_id left at "unknown" skips the question gate.
struct Fire {
  const args::LoopCheckArgs& a;
  std::optional<std::string> payload_message;
  std::string text;
  settings::Manifest m;
  fs::path project, global;
  std::string session_id = "unknown";
  std::int64_t now_ms = 0;
  std::optional<std::string> harness;  ///< who wrote the work

  void emit(std::string_view type, const Json& data) const { fire_history::emit_to_both(project, global, type, data); }

  // Keys in `extra` are applied last, so they are added behind the base fields or replace one of
  // the same name.
  void termination(std::string_view reason, std::string_view message, const Json& extra = Json::object()) const {
    Json d = Json::object();
    d["session_id"] = session_id;
    d["reason"] = std::string(reason);
    d["message"] = std::string(message);
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    emit("termination", d);
  }
};

// What gate 13 adds: the intent, the fingerprint and the fire count.
struct Accounting {
  intent::IntentDetection intent;
  std::string fingerprint;
  std::uint64_t fires = 1, unchanged = 1;
  std::int64_t window_secs = 0;
  std::string pr_state = "none", ci = "none";
};

// Writes the row that later fires of the session read back to count themselves and to find the
// last fingerprint, PR state and CI. Changing a key here therefore changes what the next fire
// remembers.
void fire_row(const Fire& f, const Accounting& acc, std::string_view decision, std::string_view intent_word,
              bool reviewed, const Json& extra = Json::object()) {
  Json d = Json::object();
  d["session_id"] = f.session_id;
  d["fingerprint"] = acc.fingerprint;
  d["fires"] = acc.fires;
  d["consecutive_unchanged"] = acc.unchanged;
  d["streak_window_secs"] = acc.window_secs;
  d["decision"] = std::string(decision);
  d["intent"] = std::string(intent_word);
  d["intent_source"] = acc.intent.source;
  d["fp_read_failed"] = false;
  d["pr_state"] = acc.pr_state;
  d["ci"] = acc.ci;
  d["reviewed"] = reviewed;
  // `extra` overrides the base fields: this is how a failed read turns fp_read_failed to true and
  // pr_state to "unknown" without touching the accounting.
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  f.emit("loop_check", d);
}

// Gates 12 and 18: a missing gh leaves only the promise and the budget to judge
// an attended unit by, and ends an unattended one.
std::optional<std::pair<int, std::string>> gh_probe_gate(const Fire& f, const bounded_run::GhProbeOutcome& probe,
                                                         bool has_contract, bool abort_answered, std::uint64_t fires,
                                                         const std::optional<std::string>& fp) {
  // The probe's outcome is journaled before it is judged, so a gh that was found leaves a trace
  // too.
  Json d = Json::object();
  d["session_id"] = f.session_id;
  d["outcome"] = std::string(probe.word());
  d["detail"] = probe.detail_str();
  f.emit("gh_probe", d);
  // Only a gh that is absent is decided here. Other outcomes, and units with a delivery contract,
  // go on to the next gate.
  if (probe.kind != bounded_run::GhProbeOutcome::Kind::absent || has_contract) return std::nullopt;
  if (f.m.attended || f.m.advisory) {
    Json adv = Json::object();
    adv["session_id"] = f.session_id;
    adv["attended"] = f.m.attended;
    f.emit("loop_advisory_mode", adv);
    auto detected = intent::detect_intent(f.payload_message, f.a.transcript);
    // At gate 18 abort_answered is true, since gate 17 has by then ended the run on an abort; at
    // gate 12 nothing has looked at the intent yet, so this call has to.
    if (!abort_answered && detected.intent.kind == intent::Intent::Kind::Aborted) {
      f.termination("Aborted", detected.intent.reason);
      return answer("allow", R::Aborted, "aborted tag detected (advisory mode)", fires, fp);
    }
    if (detected.intent.kind == intent::Intent::Kind::Promise) {
      const char* msg = "promise accepted in advisory mode (gh unavailable)";
      f.termination("DoneAdvisory", msg);
      return answer("allow", R::DoneAdvisory, msg, fires, fp);
    }
    return answer("block", std::nullopt, "gh binary not found; running in advisory mode (promise + budget only)", fires,
                  fp);
  }
  const char* msg = "gh binary not found; unattended sessions require gh";
  f.termination("Interrupted", msg);
  return answer("allow", R::Interrupted, msg, fires, fp);
}

// The tags and attribute names in this text are the ones detect_intent_from_text reads, and the
// sample id satisfies its task id rule. Change the grammar and this advice together, or sessions
// will be told to write tags that are not understood.
constexpr const char* kNoSignal =
    "continue working; no completion signal. If you are only waiting with nothing to do, arm a harness-tracked "
    "watcher with a hard timeout and end your turn with the tag. A PR wait: background Bash `jiv do pr wait <N> "
    "--until settled --timeout=15m` (REST through the coalescing cache, 60s interval, never `gh pr checks --watch`, "
    "which spends the shared GraphQL quota; a review wait is `--until review`), then `<watching reason=\"ci|review\" "
    "pr=\"<N>\" timeout=\"15m\">`. A local run (a test suite, a build, a review fork) is its own background task; "
    "include its actual harness task id (e.g. task-123) in `<watching reason=\"local\" task_id=\"task-123\" "
    "timeout=\"15m\">` with no pr: pr is a real PR number or left out, never 0. The session idles until the watcher "
    "exits instead of re-waking every tick.";

// The second member says where the cap came from. A variable that is set but holds no plain number
// gives 9 and is still reported as "env".
std::pair<std::uint64_t, std::string> block_cap() {
  auto v = env::var("CLAUDE_CODE_STOP_HOOK_BLOCK_CAP");
  if (!v || !text::valid_utf8(*v)) return {9, "default"};
  return {text::parse_decimal<std::uint64_t>(text::trim(*v), text::DecimalForm{false, false, false}).value_or(9),
          "env"};
}

// What a failed PR read answers: a gh that is not logged in parks the run, any
// other failure keeps the session working with the read marked failed, so that
// a flaky read never counts toward NoProgress.
std::pair<int, std::string> failed_read_answer(const Fire& f, const Accounting& acc, bool promise,
                                               const bounded_run::GhReadError& e) {
  // These values go over the accounting's in the fire row, so the row says the state was unknown
  // instead of repeating the last one known. The fingerprint stays as it was.
  Json row = Json::object();
  row["fp_read_failed"] = true;
  row["pr_state"] = "unknown";
  row["ci"] = "unknown";
  row["reviewed"] = false;
  const std::string intent_word = promise ? "promise" : "none";
  Json d = Json::object();
  d["session_id"] = f.session_id;
  d["read"] = e.label;
  d["outcome"] = std::string(bounded_run::kind_word(e.kind));
  d["stderr_tail"] = e.detail;
  d["waited_on"] = std::string(e.waited_on());
  // Tested before the quota is looked up, because that lookup runs gh as well. Parking is an allow
  // with reason HeldOnQuestion: only a person can log in, so another round of work would change
  // nothing.
  if (gh_read::stderr_is_unauthenticated(e.detail)) {
    const std::string message = "gh is not authenticated: the loop's PR read '" + e.label +
                                "' cannot succeed until the login lands, so the run is parked instead of re-waking on "
                                "every stop. Run `gh auth login` (and `gh auth setup-git` if pushes fail), then "
                                "`/target --resume`.";
    d["park"] = true;
    f.emit("loop_check_gh_error", d);
    f.termination("HeldOnQuestion", message);
    fire_row(f, acc, "allow", intent_word, false, row);
    return answer("allow", R::HeldOnQuestion, message, acc.fires, acc.fingerprint);
  }
  const bool graphql = gh_read::is_graphql_read(e.label);
  // One quota reading serves three uses below: classing the refusal, the event's fields and the
  // choice of message. When it cannot be had, the fields are null and the exhausted-quota message
  // is ruled out.
  const auto quota = gh_read::probe_graphql_quota(f.a.gh_bin, f.a.cwd);
  const bool secondary = gh_read::refusal_is_secondary(e.detail, quota, graphql);
  // A burst refusal holds back every gh caller on the machine, not only this
  // session; whether the ledger took it does not change this fire's answer.
  if (secondary && (e.detail.find("HTTP 403") != std::string::npos || e.detail.find("HTTP 429") != std::string::npos))
    (void)gh_budget::record_refusal(f.a.gh_budget_ledger.value_or(gh_budget::ledger_path()), f.now_ms);
  d["elapsed_s"] = e.elapsed ? Json(std::chrono::duration<double>(*e.elapsed).count()) : Json(nullptr);
  d["graphql_remaining"] = quota ? Json(quota->remaining) : Json(nullptr);
  d["graphql_reset"] = quota ? Json(quota->reset) : Json(nullptr);
  d["rate_limit_class"] = secondary ? Json("secondary") : Json(nullptr);
  f.emit("loop_check_gh_error", d);
  fire_row(f, acc, "block", intent_word, false, row);
  std::string message;
  // The order matters. A timeout is reported as such whatever the quota says, and a burst refusal
  // comes before the exhausted quota because it can occur with plenty remaining; telling the
  // session to wait for the hourly reset would then be wrong advice.
  if (e.kind == bounded_run::GhReadError::Kind::timeout) {
    message = e.render();
  } else if (secondary) {
    message = "gh read '" + e.label +
              "' hit GitHub's SECONDARY rate limit (burst/concurrency, not the hourly quota - `gh api rate_limit` can "
              "read thousands remaining here and still be wrong about this). Back off briefly and retry; do not wait "
              "for a primary-quota reset, it can clear in seconds. " + e.detail;
  } else if (graphql && quota && quota->remaining <= 0) {
    // The fire's clock is in milliseconds, while this call is handed seconds.
    message = gh_read::graphql_exhausted_reason(*quota, f.now_ms / 1000);
  } else {
    message = "gh read '" + e.label + "' failed; retrying next fire. " + e.detail;
  }
  return answer("block", std::nullopt, message, acc.fires, acc.fingerprint);
}

std::string joined_names(const std::vector<std::string>& xs) {
  std::string out;
  for (const auto& x : xs) out += (out.empty() ? "" : ", ") + x;
  return out;
}

// Gates 22 to 24: read the PR once and end the run on it, or send the session
// back to work with the next step.
std::pair<int, std::string> pr_state_gates(const Fire& f, Accounting& acc, intent::Intent::Kind kind,
                                           const review_findings::OpenFindings& open,
                                           const std::optional<std::string>& node,
                                           const std::optional<watch_lease::WatchRefusal>& gate_refusal,
                                           const review_inputs::ReviewInputs& inputs, const std::string& head,
                                           std::uint64_t threshold) {
  const auto& a = f.a;
  const bool promise = kind == intent::Intent::Kind::Promise;
  const auto& s = inputs.settings;

  // Step 1: the review lane, with the self-review floor for a PR that has none.
  std::vector<std::string> reviewers = inputs.local_reviewers;
  const auto ps = pr_request::posture_settings(s);
  const auto required = coverage::posture::resolved_required_bots_for_author(ps, inputs.author_harness);
  // A lane exists as soon as one source of review is configured: a required bot, an optional app
  // or a local reviewer. The self-review floor is consulted only when all three are empty, and it
  // may still decline to name a reviewer.
  bool lane = !required.empty() || inputs.optional_apps_set || !reviewers.empty();
  if (!lane && inputs.self_review_required && !inputs.author_harness_none) {
    const bool code = coverage::self_review_floor::classify_payload_for_floor(a.gh_bin, a.git_bin, a.cwd, std::nullopt);
    if (auto name = coverage::self_review_floor::floor_self_review(reviewers, false, code, true)) {
      // The floor's reviewer has to be in the list before the request is built from it below, or
      // the read would not know to look for that review.
      reviewers.push_back(*name);
      lane = true;
    }
  }

  // Steps 2 to 4: the read.
  const std::string gh = promise ? gh_read::coverage_adapter(a.gh_bin) : a.gh_bin;
  pr_request::Setup setup{gh, a.git_bin, a.cwd, head, reviewers, f.m.no_external};
  auto req = pr_request::build(inputs, setup);
  auto read = run_done(req, inputs);
  // Leaves before the accounting is touched, so an unsuccessful read cannot restart or lengthen
  // the streak through the fingerprint.
  if (!read) return failed_read_answer(f, acc, promise, read.error());
  auto pr = std::move(*read);

  // Step 5: the PR's own fingerprint.
  acc.pr_state = std::string(coverage::state_text(pr.state));
  acc.ci = pr.ci.render();
  const std::string fp = fire_history::make_fingerprint(head, acc.pr_state, acc.ci, std::nullopt);
  // Until now acc carried the last fire's fingerprint. If the one just read differs, something
  // moved and the streak restarts: after 4 unchanged fires acc.unchanged stood at 5, and a new
  // HEAD puts it back to 1, below both thresholds. An equal fingerprint leaves the count alone.
  if (fp != acc.fingerprint) {
    acc.fingerprint = fp;
    acc.unchanged = 1;
    acc.window_secs = 0;
  }

  // Step 6: ask the bots that have not been asked.
  for (auto& n : pr.nudges) {
    if (n.state != coverage::NudgeState::due) continue;
    Json d = Json::object();
    d["session_id"] = f.session_id;
    d["pr"] = pr.number;
    d["bot"] = n.login;
    d["handle"] = n.comment;
    // After a failed post the nudge stays due, so this fire does not count the bot as waiting, and
    // the loop goes on to the next one.
    if (!coverage::post_nudge_comment(gh, a.cwd, pr.number, n.comment)) {
      f.emit("loop_check_nudge_post_failed", d);
      continue;
    }
    // Numbers the nudge just posted: with one seen before, this is number 2.
    d["nudge"] = n.nudges_seen + 1;
    d["ceiling"] = n.max_nudges;
    f.emit("loop_check_nudge_posted", d);
    // The copy read earlier is brought up to date by hand, because the PR is not read again in
    // this fire. Step 13 looks for `waiting` to see that a bot has been asked and deserves time to
    // answer.
    ++n.nudges_seen;
    n.minutes_since_last = 0;
    n.state = coverage::NudgeState::waiting;
  }

  const bool shipped = gh_read::head_is_shipped(pr.head_oid, head, a.git_bin, a.cwd);
  const bool open_or_merged = pr.state == coverage::PrState::open || pr.state == coverage::PrState::merged;
  // Skipped checks count as green; a PR whose CI was skipped can finish.
  const bool green = pr.ci.kind == coverage::CiConclusion::Kind::success || pr.ci.kind == coverage::CiConclusion::Kind::skipped;
  const bool reviewed = pr.review_gate_clear;
  // Without a promise, an allow is journaled as "backstop": the loop ended the run although the
  // session did not claim to be done.
  const std::string allow_word = promise ? "promise" : "backstop";
  const std::string block_word = promise ? "promise" : "none";
  const std::string jiv = loopcheck_jiv_bin();

  // Step 8: the done probes and the plan's conjunct of a green, shipped PR.
  std::optional<std::string> probe_failure, objection, merge_owner;
  Json probe_report = nullptr;
  // The probes and the plan check are run only for a PR that could otherwise end the run now, so a
  // fire on a red or unreviewed PR does not pay for them. Either one can then veto steps 9 to 11.
  if (open_or_merged && shipped && reviewed && green) {
    using Done = acceptance_evidence::DoneProbeEvaluation;
    auto v = acceptance_evidence::evaluate_done_probes(f.m.plan_path, s.done_probes, a.cwd, f.project, f.session_id,
                                                       acceptance_evidence::kProbeTimeout);
    // Undeclared probes leave the report null, which tells them apart in the fire row from probes
    // that ran.
    if (v.kind != Done::Kind::not_declared) probe_report = std::move(v.value);
    if (v.kind == Done::Kind::refused) probe_failure = std::move(v.message);
    coverage::plan_fidelity::GreenConjunctRequest g;
    g.attended = f.m.attended;
    g.node = node;
    g.plan_path = f.m.plan_path;
    g.project_root = a.cwd;
    g.pr = pr.number;
    g.head = pr.head_oid;
    // The plan check may take 60 seconds, or less when the fire's deadline is nearer.
    g.timeout = read_bounds::clamp_to_fire_deadline(std::chrono::seconds(60));
    g.jiv = jiv;
    const auto conjunct = coverage::plan_fidelity::green_conjunct_read(
        g, awaiting_merge::ruling_hold,
        [&f](const std::string& reason) {
          f.emit("loop_check_fidelity_degraded",
                 coverage::plan_fidelity::fidelity_degraded_data(f.session_id, f.m.plan_path, reason));
        });
    // The refusal sends the session back to work at step 13, while the hold merely names the merge
    // owner in the final message.
    objection = conjunct.fidelity_refusal;
    merge_owner = conjunct.hold;
  }
  // Carried by the rows of a green end, of continued work and of no progress, so that the probe
  // result is kept whichever way the fire goes.
  Json probe_extra = Json::object();
  probe_extra["done_probes"] = probe_report;

  // Step 9: a required reviewer refused, and nothing else is left.
  if (!probe_failure && !objection && open_or_merged && green && shipped && coverage::awaiting_review_only(pr)) {
    // Collected to name the reviewers in the message. The run ends with an allow because more work
    // by the session cannot make a refusing reviewer answer.
    std::vector<std::string> refused;
    for (const auto& v : pr.coverage.verdicts)
      if (v.verdict == coverage::CoverageVerdict::refused) refused.push_back(v.name);
    const std::string n = std::to_string(pr.number);
    const std::string message = "PR #" + n + " is green and shipped, but reviewer(s) " + joined_names(refused) +
                                " refused to review; the review gate cannot be auto-satisfied. Run a local review at "
                                "HEAD, wait for reviewer recovery, or merge manually after a real review.";
    f.termination("DoneAwaitingReview", message);
    Json extra = Json::object();
    extra["review_state"] = "reviewer_refused";
    fire_row(f, acc, "allow", allow_word, reviewed, extra);
    best_effort_notify("PR #" + n + " blocked - reviewer refused", message);
    return answer("allow", R::DoneAwaitingReview, message, acc.fires, acc.fingerprint);
  }

  // Steps 10 and 11: green, or green but unreviewed.
  if (!probe_failure && !objection && shipped && open_or_merged && reviewed && green) {
    const std::string n = std::to_string(pr.number);
    std::string message;
    // The review gate can be clear although nobody reviewed, for example when coverage is unknown
    // or the count is zero. With a lane configured, such a PR ends as DoneUnreviewed unless an
    // operator waived the review. A merged PR is exempt, since the warning about merging comes too
    // late for it.
    if (lane && pr.state != coverage::PrState::merged && (pr.coverage.unknown || pr.coverage.reviewed_count == 0)) {
      // The waiver is looked up for this PR at this head, so the head commit is part of the
      // question put to the decision store.
      const auto waiver = coverage_status::operator_waiver(jiv, a.cwd, inputs.repo(), pr.number, pr.head_oid);
      if (waiver.text) {
        message = "PR #" + n + " is green; review coverage waived (" + *waiver.text + ")";
      } else {
        coverage::ReceiptRounds rounds{pr.range_tiling.rounds_exhausted,
                                       static_cast<std::int64_t>(pr.range_tiling.rounds_used),
                                       pr_request::round_budget(s)};
        std::string receipt = coverage::coverage_receipt_line(
            pr.coverage, block_reason::sized_self_review_hint(jiv, a.cwd, f.harness), rounds);
        // Being unable to tell whether a waiver exists is not taken as having one: the run still
        // ends unreviewed, and the receipt says why.
        if (waiver.unknown) receipt += "; operator waiver authority unknown (decision probe)";
        const std::string text = "PR #" + n + " is green but UNREVIEWED - " + receipt +
                                 ". Not mergeable by the autonomous path (DoneUnreviewed); merge by hand or after a "
                                 "review.";
        f.termination("DoneUnreviewed", text);
        Json extra = Json::object();
        extra["coverage"] = coverage::coverage_event_data_full(pr.number, pr.coverage, head, inputs.repo(),
                                                               f.m.harness_session_id, nullptr, nullptr);
        extra["done_probes"] = probe_report;
        fire_row(f, acc, "allow", allow_word, reviewed, extra);
        return answer("allow", R::DoneUnreviewed, text, acc.fires, acc.fingerprint);
      }
    } else if (lane) {
      message = "PR #" + n + " is green and reviewed";
    } else {
      // No lane means nobody was expected to review, and the message says so rather than claiming
      // a review took place.
      message = "PR #" + n + " is green; review not required (no review lane and the self-review floor does not apply)";
    }
    if (merge_owner) message += "; merge owned by " + *merge_owner;
    f.termination("DonePRGreen", message);
    fire_row(f, acc, "allow", allow_word, reviewed, probe_extra);
    return answer("allow", R::DonePRGreen, message, acc.fires, acc.fingerprint);
  }

  // Step 12: a finished PR that only waits to be merged, held by a ruling or
  // red only where main is red too.
  auto awaiting = [&](const std::string& message, const std::string& title) {
    // The termination, the fire row and the notification are produced once per session. A later
    // stop in the same state still gets the allow, without a second notice.
    if (!awaiting_merge::already_emitted_awaiting_merge(f.project, f.session_id)) {
      f.termination("DoneAwaitingMerge", message);
      fire_row(f, acc, "allow", allow_word, reviewed);
      best_effort_notify(title, message);
    }
    return answer("allow", R::DoneAwaitingMerge, message, acc.fires, acc.fingerprint);
  };
  // A ruling on the node lets a PR that is not green rest, even an unreviewed one, provided no
  // finding is unaddressed and there is no merge conflict. A green PR does not come here; its
  // holder is named in step 10's message.
  if (open_or_merged && shipped && !green && pr.unaddressed_findings.empty() && pr.mergeable != "CONFLICTING" && node) {
    if (const auto holder = awaiting_merge::ruling_hold(*node)) {
      const std::string n = std::to_string(pr.number);
      return awaiting("PR #" + n + " complete; merge held by " + *holder + "; see jiv do pr hold-check " + n,
                      "PR #" + n + " ready - merge held by ruling");
    }
  }
  // This way out asks for more than the ruling above: the review must be clear and the checks
  // settled, because a check still running might turn out to be red through the PR's own fault.
  if (open_or_merged && shipped && reviewed && !green && !pr.checks_unsettled && pr.mergeable != "CONFLICTING") {
    const auto main_red = awaiting_merge::main_head_failing_checks(gh, a.cwd);
    // If main's checks could not be read there is nothing to compare with, and the PR is treated
    // as plainly red.
    if (main_red && awaiting_merge::is_pre_existing_main_red(pr.failing_checks, *main_red)) {
      const std::string n = std::to_string(pr.number);
      const std::string message = "PR #" + n + " complete and reviewed; awaiting merge past pre-existing main-red (" +
                                  "same checks red on main's latest verdict per workflow: " +
                                  joined_names(pr.failing_checks) + ")";
      return awaiting(message, "PR #" + n + " ready - merge past pre-existing main-red");
    }
  }

  // Step 13: keep working, or no progress.
  const bool no_open_findings = open.findings.empty() && !open.error;
  const auto facts = block_reason::wait_facts(pr);
  const auto wait_class = async_wait::async_wait_class(facts, no_open_findings, shipped);
  const bool same_model_missing =
      std::find(pr.bots_without_verdict.begin(), pr.bots_without_verdict.end(),
                std::string(coverage::posture::kSameModelPlaceholder)) != pr.bots_without_verdict.end();
  const bool some_nudged = std::any_of(pr.nudges.begin(), pr.nudges.end(),
                                       [](const auto& n) { return n.state == coverage::NudgeState::waiting; });
  // Below the threshold the session works on in any PR state. From the threshold on, one of three
  // conditions must hold: green and reviewed but vetoed or unshipped, waiting on something
  // asynchronous, or waiting on a bot already nudged. A failed done probe rules out all three, so
  // with threshold 3 it is tolerated at 1 and 2 unchanged fires and ends the run at the third.
  const bool keep_working =
      (!open_or_merged && acc.unchanged < threshold) || (open_or_merged && acc.unchanged < threshold) ||
      (open_or_merged && !probe_failure && green && reviewed) ||
      (open_or_merged && !probe_failure && wait_class && !same_model_missing) ||
      (open_or_merged && green && !probe_failure && !reviewed && pr.unattested_reviewers.empty() &&
       pr.unaddressed_findings.empty() && some_nudged);

  if (keep_working) {
    // A refusal from gate 14 is kept as it stands. A watching session that reaches this point
    // without one was not parked either, so the reason is worked out here and the session learns
    // why its tag had no effect.
    std::optional<watch_lease::WatchRefusal> refusal = gate_refusal;
    if (kind == intent::Intent::Kind::Watching && !refusal) {
      const auto driver_lib = env::var("JIV_DRIVER_LIB");
      const bool loop_child = driver_lib && text::valid_utf8(*driver_lib);
      const bool can_idle = watch_lease::harness_can_idle(f.harness, loop_child);
      const auto pair = watch_lease::claim_pair(f.text);
      std::optional<Result<bool, std::string>> renewal;
      std::optional<watch_lease::DeclineCause> cause;
      if (can_idle && wait_class) {
        if (pair) renewal = claim_store::renew(pair->key, pair->holder, watch_lease::watch_window_ms(acc.intent.intent.timeout), std::nullopt);
        // Three layers have to be good: a renewal was tried, it returned without an error, and it
        // reported true. Anything less is a declined wait, and its cause is looked up.
        if (!pair || !renewal || !*renewal || !**renewal) cause = watch_lease::declined_cause(pair, renewal);
      }
      refusal = watch_lease::idle_refusal(can_idle, f.harness, loop_child, !can_idle || !wait_class,
                                          pr.unaddressed_findings.size(), pair.has_value(), cause);
    }
    // The most specific reason wins: a failed probe, then the plan's objection, then the general
    // reason built from the PR.
    std::string reason = probe_failure ? *probe_failure
                         : objection   ? *objection
                                       : block_reason::build_block_reason(pr, head, no_open_findings, shipped,
                                                                          {jiv, a.cwd, f.harness});
    std::string message = reason;
    if (refusal) {
      // When no watcher could ever be accepted, the advice to arm one is cut from the reason;
      // otherwise the session would be told to repeat what was just refused.
      if (watch_lease::refusal_is_permanent(refusal->message) || refusal->kind == "harness")
        reason = watch_lease::without_arm_hint(reason);
      message = refusal->message + "; " + reason;
    }
    message = nudge::append_inbox_nudge(message, f.session_id);
    Json extra = probe_extra;
    // The refusal's kind goes into the row beside the probe report, so the journal tells a
    // declined wait from an ordinary block.
    watch_lease::attach_watch_refusal(extra, refusal ? std::optional<std::string>(refusal->kind) : std::nullopt);
    fire_row(f, acc, "block", block_word, reviewed, extra);
    return answer("block", std::nullopt, message, acc.fires, acc.fingerprint);
  }

  // Step 15: no progress.
  const std::string minutes = std::to_string(acc.window_secs / 60);
  std::string message;
  const coverage::BotNudge* gave_up = nullptr;
  // Takes the first bot whose nudges have run out; it stands for the cause even if others gave up
  // too.
  for (const auto& n : pr.nudges)
    if (n.state == coverage::NudgeState::exhausted) {
      gave_up = &n;
      break;
    }
  if (gave_up) {
    message = gave_up->login + " did not review after " + std::to_string(gave_up->nudges_seen) + " nudges over " +
              std::to_string(gave_up->minutes_since_first) +
              "m; giving up (NoProgress). Move it to config.review.optional_apps or review by hand.";
    best_effort_notify("target: bot review gave up", "PR #" + std::to_string(pr.number) + ": " + gave_up->login +
                                                         " did not review after " + std::to_string(gave_up->nudges_seen) +
                                                         " nudges over " + std::to_string(gave_up->minutes_since_first) + "m");
  } else {
    message = "fingerprint unchanged for " + std::to_string(acc.unchanged) + " consecutive fires over " + minutes +
              "m; PR not done";
  }
  Json extra = Json::object();
  extra["pr_state"] = acc.pr_state;
  extra["ci"] = acc.ci;
  extra["red_checks"] = pr.failing_checks.empty() ? Json(nullptr) : Json(pr.failing_checks);
  f.termination("NoProgress", message, extra);
  fire_row(f, acc, "allow", "backstop", reviewed, probe_extra);
  // With a silent bot the caller gets the journaled message. Otherwise the journal holds the short
  // form, and the answer adds the head's first 8 characters, the PR state, the CI and the review
  // flag.
  if (gave_up) return answer("allow", R::NoProgress, message, acc.fires, acc.fingerprint);
  return answer("allow", R::NoProgress,
                "fingerprint unchanged for " + std::to_string(acc.unchanged) + " fires over " + minutes + "m; HEAD=" +
                    head.substr(0, 8) + ", PR=" + acc.pr_state + ", CI=" + acc.ci + ", reviewed=" +
                    (reviewed ? "true" : "false"),
                acc.fires, acc.fingerprint);
}

std::pair<int, std::string> decide_target(const args::LoopCheckArgs& a, std::string_view payload) {
  // Gate 0: the fire's read budget, then a first look at the manifest.
  read_bounds::arm(a.read_timeout_ms.value_or(0));
  // A manifest that cannot be read becomes an empty text, so that a pause can still be honoured
  // without one. Gate 4 reads the file again and reports the failure.
  std::string first = read_manifest(a.state).value_or(std::string());

  // Gate 1: a paused loop may stop, whoever it is.
  loops_pause::Subject subject;
  // The session may be known under several ids, and a pause may name any of them. Null words are
  // left out and repeats dropped, so the list holds real, distinct identities.
  for (const char* key : {"jiv_id", "session_id", "harness_session_id", "claude_session_id", "claude_transcript_id",
                          "codex_thread_id", "gemini_session_id", "opencode_session_id"}) {
    auto v = settings::scan_manifest_field(first, key);
    if (!v || is_null_word(*v)) continue;
    if (std::find(subject.identities.begin(), subject.identities.end(), *v) == subject.identities.end())
      subject.identities.push_back(*v);
  }
  if (a.harness_session && std::find(subject.identities.begin(), subject.identities.end(), *a.harness_session) ==
                               subject.identities.end())
    subject.identities.push_back(*a.harness_session);
  subject.node = node_of(first);
  subject.territory = settings::scan_manifest_field(first, "territory");
  if (!subject.territory) subject.territory = settings::scan_manifest_field(first, "scope");
  subject.cwd = a.cwd;
  if (auto paused = loops_pause::pause_message(subject)) {
    // The park is recorded for lead and target sessions alike, before their answers take different
    // forms.
    watch_lease::record_build_park(a);
    // A lead gets its own set of keys, with actionable and fires at 0, instead of the text built
    // by `answer`.
    if (a.driver == "lead") {
      Json out = Json::object();
      out["driver"] = "lead";
      out["decision"] = "allow";
      out["termination_reason"] = nullptr;
      out["reason"] = *paused;
      out["message"] = *paused;
      out["actionable"] = 0;
      out["fires"] = 0;
      return {0, out.dump()};
    }
    return answer("allow", std::nullopt, *paused);
  }

  // Gate 2: a lead session has its own ladder.
  if (a.driver == "lead") return lead_decide(a);

  // Gate 3: a session the target is not bound to is not driven by its loop.
  if (auto out = session_binding::gate_output(a)) return *out;

  // Gate 4: the state file.
  auto text = read_manifest(a.state);
  if (!text) {
    // The cause goes to standard error and the session may stop: a loop without a usable state
    // file has no grounds for holding anyone.
    std::fprintf(stderr, "loop-check: cannot read state file %s: %s\n", paths::display_lossy(a.state).c_str(),
                 text.error().c_str());
    return answer("allow", std::nullopt, "corrupt/missing manifest; allowing exit");
  }
  // Gate 5: front matter.
  auto manifest = settings::parse_manifest(*text);
  if (!manifest) {
    std::fprintf(stderr, "loop-check: corrupt manifest (no frontmatter)\n");
    return answer("allow", std::nullopt, "corrupt manifest (no frontmatter); allowing exit");
  }
  // The text is moved into the context here, so the manifest has to be parsed before this line,
  // and later lookups must use f.text. An empty payload gives no message, which makes
  // detect_intent fall back to the transcript.
  Fire f{a, payload.empty() ? std::nullopt : intent::extract_last_assistant_message(payload), std::move(*text),
         std::move(*manifest), {}, {}, "unknown", 0, std::nullopt};

  // Gate 6: the node claim's lease.
  auto claim_key = settings::scan_manifest_field(f.text, "target_claim_key");
  auto claim_holder = settings::scan_manifest_field(f.text, "target_claim_holder");
  if (claim_key && claim_holder) {
    std::int64_t ttl = kDefaultLeaseMs;
    if (auto t = settings::scan_manifest_field(f.text, "target_claim_ttl"))
      ttl = lease_ms(*t).value_or(kDefaultLeaseMs);
    auto renewed = claim_store::renew(*claim_key, *claim_holder, ttl, std::nullopt);
    // A renewal has three outcomes. True goes on. False stops the session only if a peer is found
    // holding the claim; without a peer the fire continues. An error means holding when the remote
    // store cannot be reached, and otherwise a line on standard error, because a lease hiccup
    // should not decide the run.
    if (renewed && !*renewed) {
      if (auto peer = claim_store::lost_to_peer(*claim_key, *claim_holder))
        return answer("allow", R::Interrupted, "claim lost: " + *peer + ". Stop work on this node and do not push.");
    } else if (!renewed) {
      if (store_remote::is_unreachable(renewed.error()))
        return answer("allow", std::nullopt, "holding: " + renewed.error());
      std::fprintf(stderr, "loop-check: lease renewal for %s failed (non-fatal): %s\n", claim_key->c_str(),
                   renewed.error().c_str());
    }
  }

  // The rest of the fire context.
  const auto inputs =
      review_inputs::resolve_review_inputs(a.cwd, a.events, a.global_events, a.settings, a.global_settings, a.author_harness);
  // From here on f.emit has somewhere to write. The gates above answer without journaling through
  // it.
  f.project = inputs.events_path;
  f.global = inputs.global_events_path;
  f.harness = inputs.author_harness;
  // The resolved author harness comes first, then the manifest's field. Empty and "unknown" both
  // end up as no value, so later code tests just for presence.
  if (!f.harness || f.harness->empty() || *f.harness == "unknown") f.harness = settings::scan_manifest_field(f.text, "harness");
  if (f.harness && (f.harness->empty() || *f.harness == "unknown")) f.harness.reset();
  f.now_ms = time_text::now_unix_ms();
  // An explicit time replaces the clock if it parses; otherwise the real time stays in force.
  if (a.now)
    if (auto t = time_text::parse_rfc3339(*a.now))
      f.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  if (f.m.session_identity) f.session_id = *f.m.session_identity;

  // Gate 7: calls for help in the stopping turn are journaled, never decided on.
  (void)distress::scan_and_emit(f.project, f.global, a.cwd, f.session_id, node_of(f.text),
                                settings::scan_manifest_field(f.text, "harness"), a.transcript, f.payload_message);

  // Gate 8: a current cancel sentinel ends the run, unless the session wrote it
  // about itself: that is a call for help, routed as stuck, not a stop.
  if (auto hit = cancel_sentinel::check_cancel_sentinel(a.cwd, a.state, f.m.created_at, "target")) {
    // All three must hold for a self-cancel: the session is the author, the sentinel did not come
    // through the user, and the newest user entry does not ask for a cancel. A user's request
    // carried out by the session thus remains a real stop.
    if (hit->author == f.session_id && hit->via != "user" && !distress::newest_user_entry_carries_cancel(a.transcript)) {
      std::error_code ec;
      // The sentinel is used up here; left in place, it would be found again at the next stop. A
      // failed removal is ignored.
      fs::remove(hit->path, ec);
      distress::HelpDistress d;
      d.reason = "self-cancel requested by the session itself; the run routes stuck instead of stopping";
      d.evidence = "sentinel-" + hit->path.string();
      d.help_class = distress::HelpClass::stuck;
      // When the transcript gives no key for the turn, one is made from the reason's text, so the
      // event still carries a key.
      const std::string turn = distress::stopping_turn_key(a.transcript).value_or(distress::text_turn_key(d.reason));
      (void)distress::emit_help_distress_blocked(f.project, f.global, a.cwd, f.session_id, node_of(f.text),
                                                 settings::scan_manifest_field(f.text, "harness"), d, turn);
      return answer("allow", std::nullopt,
                    "self-cancel consumed as a stuck signal; the run routes stuck instead of stopping (" +
                        hit->reason.value_or("") + ")");
    }
    f.emit("termination", hit->termination_data(f.session_id));
    // A sentinel that stays is left on disk, and later fires can find it as well; any other ends
    // with this fire.
    if (!hit->stays()) {
      std::error_code ec;
      fs::remove(hit->path, ec);
    }
    return answer("allow", R::Interrupted, hit->termination_message());
  }

  // Gate 9: a manifest of the old shape.
  if (f.m.legacy_status) {
    Json d = Json::object();
    d["session_id"] = f.session_id;
    d["status"] = *f.m.legacy_status;
    f.emit("loop_check_legacy_manifest", d);
    return answer("allow", std::nullopt, "legacy manifest status=" + *f.m.legacy_status + "; allowing exit");
  }

  // Gate 10: a reached budget cap ends the run.
  // The default ledger is looked up only when a cost cap needs it.
  fs::path ledger = a.ledger                          ? *a.ledger
                    : f.m.budget_cost_cap_usd.value ? paths::ledger_path(a.cwd)
                                                    : fs::path();
  auto spent = budget::check_budget(f.m, inputs.settings.budget, f.now_ms, ledger);
  if (spent.kind != budget::Verdict::Kind::within) {
    bool cost = spent.kind == budget::Verdict::Kind::cost;
    std::string message = std::string("budget exceeded (axis=") + (cost ? "cost" : "wall_clock") + ")";
    Json extra = Json::object();
    extra["axis"] = cost ? "cost" : "wall_clock";
    extra["value"] = cost ? Json(spent.cost) : Json(spent.elapsed_minutes);
    extra["message"] = message;
    // The wall-clock cap is written as a whole number of minutes, the cost cap as a decimal
    // amount. When no cap is known the key is left out.
    if (spent.cap) extra["cap"] = cost ? Json(*spent.cap) : Json(static_cast<std::uint64_t>(*spent.cap));
    Json d = Json::object();
    d["session_id"] = f.session_id;
    d["reason"] = "Budget";
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    f.emit("termination", d);
    return answer("allow", R::Budget, message);
  }

  // A delivery contract decides completion by its own rules, with or without gh.
  const auto contract = delivery_completion::evaluate_manifest(a.cwd, f.m.plan_path, f.project);

  // gh starts on a thread of its own while the question gate reads the journals.
  bounded_run::EarlyProbe early_probe(a.gh_bin, a.cwd);

  // Gate 11: operator questions.
  if (f.session_id != "unknown") {
    auto gate = holds::question_gates(f.project, f.global, a.cwd, f.session_id, node_of(f.text).value_or(""),
                                      [&f](std::string_view type, const Json& d) { f.emit(type, d); });
    // A hold lets the session stop, a block sends it back to work, and a pass falls through to the
    // next gate.
    if (gate.kind == holds::QuestionGate::Kind::Hold) return answer("allow", R::HeldOnQuestion, gate.message);
    if (gate.kind == holds::QuestionGate::Kind::Block) return answer("block", std::nullopt, gate.message);
  }

  // Gate 12: can gh be started at all?
  const auto first_probe = early_probe.outcome();
  // The fires are not counted yet, so 0 and no fingerprint are handed over; gate 18 repeats the
  // call with the real values.
  if (auto out = gh_probe_gate(f, first_probe, contract.is_delivery(), false, 0, std::nullopt)) return *out;

  // Gate 13: intent, fingerprint, fire count and the block cap record.
  Accounting acc;
  acc.intent = intent::detect_intent(f.payload_message, a.transcript);
  std::string head = gh_read::git_head_sha(a.git_bin, a.cwd);
  // Earlier rows come from the project journal alone, though they are written to both; counting
  // both would see each fire twice. This fire's row is not there yet, hence the additions of 1
  // below.
  auto rows = fire_history::loop_check_rows(f.project, f.session_id);
  const std::string base = fire_history::make_fingerprint(head, "none", "none", std::nullopt);
  // A delivery contract's fingerprint can be computed without gh and is known now, so the streak
  // is measured against it. For other units there is none to pass until the PR has been read.
  const auto delivery_fp =
      contract.is_delivery() ? std::optional(delivery_completion::delivery_fingerprint(contract, base)) : std::nullopt;
  auto prior = fire_history::read_prior_fires(rows, f.session_id, delivery_fp, f.now_ms,
                                              fire_history::min_fire_gap_secs());
  // Answers given before the PR is read journal the last known state through these two values.
  std::tie(acc.pr_state, acc.ci) = fire_history::read_last_row_fields(rows, f.session_id);
  // Without a contract the last fingerprint is carried forward, on the assumption that nothing
  // changed; step 5 of the PR gates corrects it after the read. The bare HEAD form serves a
  // session with no earlier row.
  acc.fingerprint = delivery_fp               ? *delivery_fp
                    : prior.last_fingerprint ? *prior.last_fingerprint
                                             : base;
  // With 4 earlier fires and a streak of 2, this is fire 5 and the third unchanged one, which
  // reaches the threshold of an unattended unit.
  acc.fires = prior.total + 1;
  acc.unchanged = prior.streak + 1;
  acc.window_secs = prior.span_secs;
  // The block cap is journaled while the session has no fire row to its name, so it is normally
  // recorded at the start and not on each stop.
  if (prior.total == 0) {
    auto [cap, source] = block_cap();
    Json d = Json::object();
    d["session_id"] = f.session_id;
    d["block_cap"] = cap;
    d["block_cap_source"] = source;
    f.emit("loop_check_config", d);
  }
  const auto kind = acc.intent.intent.kind;

  // Gate 14: a session that asks to wait on a watcher is parked, when its
  // harness can sleep, its node claim renews for the wait and the daemon has
  // a way to wake it.
  std::optional<watch_lease::WatchRefusal> refusal;
  if (kind == intent::Intent::Kind::Watching) {
    const auto& tag = acc.intent.intent;
    const auto driver_lib = env::var("JIV_DRIVER_LIB");
    const bool loop_child = driver_lib && text::valid_utf8(*driver_lib);
    const auto& harness = f.harness;
    const bool can_idle = watch_lease::harness_can_idle(harness, loop_child);
    const auto codex_thread = watch_lease::codex_watch_target(harness, f.text, f.session_id);
    // Starts as false and is asked only for a codex thread. Further down an error and a plain
    // false are handled alike: in both cases nothing could wake the session.
    Result<bool, std::string> loaded = false;
    if (codex_thread) loaded = codex_inject::thread_loaded(*codex_thread);
    const std::int64_t window = watch_lease::watch_window_ms(tag.timeout);
    if (auto pair = watch_lease::claim_pair(f.text)) {
      // The claim is stretched to the whole waiting time before the session idles, since an idle
      // session has no stop at which to renew it. If this fails, or the harness cannot idle, no
      // refusal is set here; the PR gates work out the cause later.
      auto renewed = claim_store::renew(pair->key, pair->holder, window, std::nullopt);
      if (renewed && *renewed && can_idle) {
        if (codex_thread && (!loaded || !*loaded)) {
          refusal = watch_lease::WatchRefusal{
              "watching ignored: the jiv daemon cannot reach this codex thread (no app-server daemon, or thread not "
              "loaded), so no watcher would wake this park. Stop instead of idling; when the daemon is up again the "
              "next stop may idle.",
              "codex_unroutable"};
        } else {
          auto [blocker, pr] = watch_lease::watch_target(tag.reason, tag.pr);
          Json d = Json::object();
          d["session_id"] = f.session_id;
          d["pr"] = pr ? Json(*pr) : Json(nullptr);
          d["blocker"] = blocker;
          d["task_id"] = tag.task_id ? Json(*tag.task_id) : Json(nullptr);
          // The expiry is counted from the real clock, not from the fire's, so an explicit time
          // given for the fire does not move the moment a watcher gives up.
          d["expires_at_ms"] = watch_lease::watch_expiry_ms(tag.timeout, time_text::now_unix_ms());
          d["declared_timeout"] = tag.timeout.value_or("");
          d["reason"] = tag.reason;
          d["lease_ms"] = window;
          d["harness"] = harness ? Json(*harness) : Json(nullptr);
          d["cwd"] = paths::display_lossy(a.cwd);
          d["codex_thread_id"] = codex_thread ? Json(*codex_thread) : Json(nullptr);
          // This event must reach the journal before the session is told to idle, so it is written
          // at once, while f.emit's events wait for the end of the fire. A failed write becomes a
          // refusal, because a park nobody registered would not be woken.
          if (!fire_history::emit_to_both_checked(f.project, f.global, "loop_check_watch_idle", d)) {
            refusal = watch_lease::WatchRefusal{
                "watching ignored: the watch registration (loop_check_watch_idle) failed to write, so no watcher is "
                "registered. Do not idle on this tag; the next stop retries the write.",
                "emit_failed"};
          } else {
            // Carries the base fields of fire_row, so the parked stop counts as a fire when the
            // next one reads the rows.
            Json row = Json::object();
            row["session_id"] = f.session_id;
            row["fingerprint"] = acc.fingerprint;
            row["fires"] = acc.fires;
            row["consecutive_unchanged"] = acc.unchanged;
            row["streak_window_secs"] = acc.window_secs;
            row["decision"] = "allow";
            row["intent"] = "watching";
            row["intent_source"] = acc.intent.source;
            row["pr_state"] = acc.pr_state;
            row["ci"] = acc.ci;
            row["reviewed"] = false;
            row["fp_read_failed"] = false;
            f.emit("loop_check", row);
            return answer("allow", std::nullopt, "watching: idling until the watcher fires; this fire read no PR state",
                          acc.fires, acc.fingerprint);
          }
        }
      }
    }
  }

  // Gate 15: the node's open review findings; an unreadable store is carried
  // on as an error so that it is never read as no findings.
  const auto node = node_of(f.text);
  review_findings::OpenFindings open;
  // A manifest without a node has no findings to ask for; the result stays empty and without an
  // error, so gate 19 lets it pass.
  if (node) {
    open = review_findings::open_findings_from_store(graph_store::default_graph_path(), node);
    if (open.error) {
      Json d = Json::object();
      d["session_id"] = f.session_id;
      d["node"] = *node;
      d["error"] = *open.error;
      f.emit("loop_check_finding_store_error", d);
    }
  }

  // Gate 16: no tag and nothing changed to weigh: straight back to work.
  if (kind == intent::Intent::Kind::None && !contract.is_delivery() && acc.unchanged == 1) {
    // acc.unchanged of 1 means no earlier unchanged fire was counted, so there is no sign of a
    // stall yet and the PR need not be read. From the second one on, the fire goes through to the
    // gates that run gh.
    fire_row(f, acc, "block", "none", false);
    return answer("block", std::nullopt, nudge::append_inbox_nudge(kNoSignal, f.session_id), acc.fires,
                  acc.fingerprint);
  }

  // Gate 17: the session gives up.
  if (kind == intent::Intent::Kind::Aborted) {
    // The termination is emitted before the fire row, the order the other ends of a run keep too.
    f.termination("Aborted", acc.intent.intent.reason);
    fire_row(f, acc, "allow", "aborted", false);
    return answer("allow", R::Aborted, "aborted tag detected", acc.fires, acc.fingerprint);
  }

  // Gate 18: the probe again. A gh that started at gate 12, a moment ago, is
  // taken as still there rather than started a second time; any other answer
  // is asked afresh.
  const auto second_probe = first_probe.kind == bounded_run::GhProbeOutcome::Kind::found
                                ? first_probe
                                : bounded_run::probe_gh_bin(a.gh_bin, a.cwd);
  if (auto out = gh_probe_gate(f, second_probe, contract.is_delivery(), true, acc.fires, acc.fingerprint)) return *out;

  // Gate 19: findings still open, unless the streak has reached its threshold
  // and the PR gates may end a stalled run.
  const std::uint64_t threshold = f.m.attended ? 5 : 3;
  // For an unattended unit with an open finding, a promise is blocked at 1 and 2 unchanged fires.
  // Without a promise the block comes at 2 alone, since a first fire has had no chance to act. At
  // 3 both go on to the PR gates, which can end the run.
  if ((!open.findings.empty() || open.error) && acc.unchanged < threshold &&
      (kind == intent::Intent::Kind::Promise || acc.unchanged >= 2)) {
    std::string message = open.error ? "finding store unreadable for " + node.value_or("?") + ": " + *open.error +
                                           " - the gate refuses to read it as zero"
                                     : review_findings::build_findings_block_reason(open.findings);
    // The ids and the store error are journaled side by side, so an empty list beside an error is
    // not mistaken for a node without findings.
    Json extra = Json::object();
    Json ids = Json::array();
    for (const auto& o : open.findings) ids.push_back(o.finding_id);
    extra["open_findings"] = ids;
    extra["finding_store_error"] = open.error ? Json(*open.error) : Json(nullptr);
    fire_row(f, acc, "block", kind == intent::Intent::Kind::Promise ? "promise" : "backstop", false, extra);
    return answer("block", std::nullopt, message, acc.fires, acc.fingerprint);
  }

  // Gate 20: a delivery contract's answer is final for the fire.
  {
    delivery_completion::GateInputs in;
    in.promise = kind == intent::Intent::Kind::Promise;
    in.session_id = f.session_id;
    in.manifest_session_id = settings::scan_manifest_field(f.text, "session_id");
    in.node = node;
    in.intent_source = acc.intent.source;
    in.fingerprint = acc.fingerprint;
    in.fires = acc.fires;
    in.first_journal = f.project;
    in.second_journal = f.global;
    // With the default cap of 9, the backstop is raised from the ninth fire on.
    in.backstop = acc.fires >= block_cap().first;
    in.unchanged = acc.unchanged;
    in.window_secs = acc.window_secs;
    in.pr_state = acc.pr_state;
    in.ci = acc.ci;
    // The contract code writes its events through the same sink. An empty result means the
    // contract has nothing to say, and the ladder goes on.
    if (auto out = delivery_completion::gate_output(contract, in, [&f](std::string_view type, const Json& d) { f.emit(type, d); }))
      return {0, *out};
  }

  // Gate 21: a promise in a unit that ships no PR of its own.
  if (kind == intent::Intent::Kind::Promise) {
    struct Unit {
      bool applies;
      R reason;
      const char* event_message;
      const char* answer_message;
    };
    // The first entry that applies wins, so a unit that is both plan-only and batched ends as
    // DonePlanned. None of these reads a PR: there is none of its own to judge.
    const Unit units[] = {
        {f.m.planned, R::DonePlanned, "promise in plan-only unit", "promise + plan-only unit; done"},
        {f.m.advisory || f.m.no_ship, R::DoneAdvisory, "promise in advisory/no_ship unit",
         "promise + advisory unit; done"},
        {f.m.batched, R::DoneBatched, "promise in batched unit; commit landed on shared branch",
         "promise + batched unit; commit on shared branch, batch PR ships it"},
    };
    for (const auto& u : units) {
      if (!u.applies) continue;
      f.termination(run_outcome::name_of(u.reason), u.event_message);
      // `reviewed` is true here because such a unit has no review outstanding, not because one was
      // read.
      fire_row(f, acc, "allow", "promise", true);
      return answer("allow", u.reason, u.answer_message, acc.fires, acc.fingerprint);
    }
  }

  // Gates 22 to 24: the PR decides.
  return pr_state_gates(f, acc, kind, open, node, refusal, inputs, head, threshold);
}

}  // namespace

std::pair<int, std::string> decide_with_payload(const args::LoopCheckArgs& parsed, std::string_view payload) {
  // The two locals span the whole fire. They are destroyed in reverse order after the answer has
  // been built: `held` first writes the events gathered on any of the return paths, then the
  // probes are dealt with. Calling decide_target without them would lose the grouping into one
  // transaction per journal.
  bounded_run::PendingProbes probes;
  fire_history::FireEvents held;
  return decide_target(parsed, payload);
}

}  // namespace jiv::loopcheck
