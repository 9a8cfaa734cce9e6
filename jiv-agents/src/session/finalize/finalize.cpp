/*
 * Carries out the side effects that end a session and records them in one closing event.
 * run_finalize parses the flags, reads the manifest, takes the session lock and hands a filled Run
 * to finalize_session, which calls the steps in a fixed order. Steps share that Run: they branch
 * on its readings, leave paths and flags in it for later steps, and add the names of failed stages
 * to its failed list. A failed step does not stop those after it; close_run turns the list into
 * the kind of closing event and the exit code.
 */
#include "session/finalize/finalize.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gates/delivery_receipt/delivery_receipt.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/fire_history.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "registry/receipt/receipt.h"
#include "resume/wake/terminal_route.h"
#include "resume/wake/terminal_stop.h"
#include "session/finalize/auto_merge.h"
#include "session/finalize/cancel_settle.h"
#include "session/finalize/front_end.h"
#include "session/finalize/handoff.h"
#include "session/finalize/ledger_record.h"
#include "session/finalize/messages.h"
#include "session/finalize/node_stamp.h"
#include "session/finalize/outstanding_questions.h"
#include "session/finalize/postmortem.h"
#include "session/finalize/run_summary.h"
#include "session/finalize/wip_rescue.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/handoffs_dir.h"
#include "session/lifecycle/manifest_fields.h"
#include "session/lifecycle/pr_info.h"
#include "session/lifecycle/run_outcome.h"
#include "store/store_conn/store_conn.h"

namespace jiv::finalize {

const std::string_view kFinalizeUsage =
    "jiv-agents finalize - terminal-only side-effect writer (step 6)\n"
    "Usage: jiv-agents finalize --state <target-state.md> --cwd <project-root> --reason <TerminationReason> \\\n"
    "[--transcript <transcript.jsonl>] [--events <p>] [--global-events <p>] \\\n"
    "[--settings <p>] [--handoffs-dir <p>] [--postmortems-dir <p>]\n"
    "Reason values: DonePRGreen|DoneAdvisory|DoneDelivery|DoneBatched|DoneAwaitingMerge|DoneAwaitingReview|"
    "DonePlanned|NoWork|Budget|NoProgress|HeldOnQuestion|Interrupted|Aborted";

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using run_outcome::Delivery;
using run_outcome::RunOutcome;

/// A manifest is a short front matter; anything near this size is not one.
constexpr std::size_t kManifestCap = 4 * 1024 * 1024;
/// How long a second finalize of one session waits for the first to close it.
constexpr std::chrono::milliseconds kSessionLockWait{90000};

// Each of these takes a value: the parser reads words in pairs, so a flag without a value cannot
// simply be added here.
constexpr std::array<std::string_view, 9> kFlags = {"--state",      "--cwd",          "--reason",
                                                    "--transcript", "--events",       "--global-events",
                                                    "--settings",   "--handoffs-dir", "--postmortems-dir"};

using Flags = std::map<std::string, std::string, std::less<>>;

// Exit code 2 is kept for bad arguments; the other paths in this file return 0 or 1.
int usage_error(std::string_view failure) {
  std::string out = "finalize: ";
  out.append(failure).append("\n").append(kFinalizeUsage).append("\n");
  std::fputs(out.c_str(), stderr);
  return 2;
}

// An absent flag gives nullopt, while a flag given with an empty value gives an empty path, which
// does not trigger a caller's default.
std::optional<fs::path> flag_path(const Flags& flags, std::string_view name) {
  auto it = flags.find(name);
  if (it == flags.end()) return std::nullopt;
  return fs::path(it->second);
}

// Text made up of blanks counts as missing, but other text comes back untrimmed, with its outer
// spaces intact.
std::optional<std::string> nonblank(const std::optional<std::string>& v) {
  if (!v || v->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return v;
}

// Keeps the key in the event with a null value, so that readers find the same field whether or not
// a step produced something.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The readings of the outcome the steps branch on.
struct Readings {
  bool has_outcome = false, cleared = false, delivery = false, ship = false, pull_request = false, question = false,
       cancel = false, unreviewed = false;
};

// An absent outcome leaves every reading false. The kind is tested before the finished part is
// read, so a stopped or cancelled outcome cannot count as a ship. A pull_request delivery is not a
// ship by itself; it needs cleared as well.
Readings readings_of(const std::optional<RunOutcome>& o) {
  Readings r;
  if (!o) return r;
  r.has_outcome = true;
  const bool finished = o->kind == RunOutcome::Kind::finished;
  r.cleared = finished && o->finished.cleared;
  r.delivery = finished && o->finished.delivery == Delivery::delivery;
  r.ship = r.cleared || r.delivery;
  r.pull_request = finished && o->finished.delivery == Delivery::pull_request;
  r.question = o->kind == RunOutcome::Kind::stopped || o->kind == RunOutcome::Kind::cancelled;
  r.cancel = o->kind == RunOutcome::Kind::cancelled;
  r.unreviewed = finished && o->finished.review == run_outcome::Review::unreviewed;
  return r;
}

// One finalize of a session at a time: the lock sits beside the project journal
// that holds the closing event a second run must find.
fs::path session_lock_path(const fs::path& project_events, std::string_view session_id) {
  // The lock follows the journal: with events at /a/b/events.jsonl it lies in /a/b/finalize-locks.
  // Two runs of one session that are given journals in different directories therefore do not wait
  // for each other.
  return project_events.parent_path() / "finalize-locks" / (receipt::receipt_filename_part(session_id) + ".lock");
}

// Gives whole minutes, rounded down: 119 seconds make 1. A start time in the future gives 0, which
// also keeps the subtraction from going negative before the cast to unsigned. Missing or
// unparsable text gives nullopt, so an unknown age stays distinct from a short one.
std::optional<std::uint64_t> elapsed_minutes(const std::optional<std::string>& created_at) {
  if (!created_at) return std::nullopt;
  auto at = parse_utc_epoch(*created_at);
  if (!at) return std::nullopt;
  const std::int64_t now = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::time(nullptr)));
  return now > *at ? static_cast<std::uint64_t>((now - *at) / 60) : 0;
}

// The run's inputs and what its steps found, handed from step to step.
struct Run {
  fs::path state, cwd, events, global_events;
  std::string reason, session_id, cost_key;
  std::optional<fs::path> transcript, settings, handoffs_dir, postmortems_dir, home;
  ManifestFields m;
  Readings on;
  // Set by dedup alone. When it is true, ledger_written keeps its initial true, because the
  // earlier finalize has already made the record.
  bool skip_ledger = false;
  // What the closing event records.
  bool ledger_written = true, stamped = false, marked = false, armed = false, filed = false;
  std::optional<std::string> handoff_path, postmortem_path, block_reason, delivery_note;
  std::optional<wip::WipRescue> rescue;
  // Names of the stages that failed, in the order they ran. A single entry is enough to make the
  // closing event session_finalize_failed.
  std::vector<std::string> failed;

  // The branch's pull request and the transcript's last text each take a read
  // (a `jiv` run, a scan of the whole transcript) and no step changes them, so
  // the steps that want them share one read.
  const std::optional<std::string>& pr_url() const {
    // The outer optional says whether the read took place, the inner one holds its answer. A
    // branch without a pull request is thus remembered too and not looked up again.
    if (!pr_url_read) pr_url_read = gh_pr_url(cwd);
    return *pr_url_read;
  }
  const std::optional<std::string>& last_text() const {
    if (!last_text_read) last_text_read = transcript ? last_assistant_text(*transcript) : std::nullopt;
    return *last_text_read;
  }

 private:
  // Mutable so that steps taking a const Run can fill the cache. Nothing here guards it, so the
  // steps must stay on one thread.
  mutable std::optional<std::optional<std::string>> pr_url_read, last_text_read;
};

stamps::PlanValidator plan_validator() {
  return [](const fs::path& dir, const fs::path& plan) { return run_module(dir, plan_validate_args(plan.string())); };
}

// The first reader ignores its path argument and answers from the shared read. It captures the Run
// by reference, so the readers must not outlive it.
NoteReaders note_readers(const Run& r) {
  return {[&r](const fs::path&) { return r.pr_url(); },
          [](const fs::path& dir, std::vector<std::string> args) { return run_module(dir, std::move(args)); }};
}

// Steps 7 to 8 of the ledger: the record, unless an earlier non-ship finalize
// already wrote it, then the rescue of uncommitted work.
void ledger_and_rescue(Run& r) {
  if (!r.skip_ledger) {
    // A failed record is noted and the function goes on, since uncommitted work has to be rescued
    // whether or not the ledger could be written.
    auto written = write_ledger_record(r.cwd, r.state.string(), r.cost_key, r.reason);
    if (!written) {
      say("finalize: ledger record failed: " + written.error());
      r.ledger_written = false;
      r.failed.push_back("ledger");
    }
  }
  r.rescue = wip::commit_wip_if_dirty(r.cwd, r.reason, r.session_id);
}

// Dereferences plan_path without a check; call it only where the plan is known to be non-empty, as
// both callers do.
std::optional<std::uint64_t> expected_urls(const Run& r) {
  return stamps::derive_expected_url_count(r.cwd, *r.m.plan_path, r.m.cross_project);
}

void cleared_steps(Run& r) {
  const std::string plan = r.m.plan_path.value_or("");
  if (!plan.empty()) {
    auto expected = expected_urls(r);
    // A plan graduates here for DoneAdvisory only, and a cross-project plan also needs a known URL
    // count. With cross_project true and no count, the plan is passed on with graduate false.
    const bool graduate = r.reason == "DoneAdvisory" && (expected.has_value() || !r.m.cross_project);
    auto stage = stamps::stamp_and_graduate(r.cwd, plan, r.session_id, expected, graduate, std::nullopt, r.events,
                                            plan_validator());
    // The returned text names the stage that failed, and no text means success. That name goes
    // straight into failed_steps.
    if (stage) {
      say("finalize: " + *stage + " failed");
      r.failed.push_back(*stage);
    } else {
      r.stamped = true;
    }
  }
  HandoffRequest req{r.cwd, r.session_id, r.m, r.cost_key, r.handoffs_dir, r.settings, r.home};
  auto handoff = write_handoff(req, note_readers(r));
  // The stamp above may have failed by now; the handoff is still written, and each failure gets
  // its own entry.
  if (handoff) {
    r.handoff_path = *handoff;
  } else {
    say("finalize: handoff failed: " + handoff.error());
    r.failed.push_back("handoff");
  }
  // Advice only: a spawn error, a timeout or a bad exit is printed but not added to failed, so it
  // cannot change the closing event.
  auto advise = run_module(r.cwd, verify_advise_args(r.m.graph_node_id.value_or(""), plan, r.session_id, r.reason,
                                                     r.events.string(), r.global_events.string()));
  if (!advise) {
    say("finalize: verify_advise spawn failed: " + advise.error().message());
    return;
  }
  const std::string err = advise->timed_out ? timed_out_text(kModuleStepLimit) : trimmed_text(advise->err);
  if (advise->timed_out || !advise->success())
    say("finalize: verify_advise failed with exit " + exit_code_text(*advise) + ": " + err);
  else if (!err.empty())
    say("finalize: verify_advise: " + err);
}

void delivery_steps(Run& r) {
  // Everything below cites this receipt. Without it the plan is not stamped and no handoff is
  // written, and the entry in failed makes a delivery run exit with 1.
  auto receipt = delivery_completion::selected_receipt(r.events, r.m.graph_node_id, r.session_id);
  if (!receipt) {
    say("finalize: selected delivery verdict event missing");
    r.failed.push_back("delivery_receipt");
    return;
  }
  // Kept for close_run, which passes it to emit_terminal once the other steps are through.
  r.delivery_note = "generic delivery finalized via " + receipt->reference;
  const std::string plan = r.m.plan_path.value_or("");
  if (!plan.empty()) {
    auto expected = expected_urls(r);
    // Unlike in cleared_steps the reason plays no part: a known count or a plan within one project
    // is enough.
    const bool graduate = expected.has_value() || !r.m.cross_project;
    auto stage = stamps::stamp_and_graduate(r.cwd, plan, r.session_id, expected, graduate, receipt->reference, r.events,
                                            plan_validator());
    if (stage)
      r.failed.push_back(*stage);
    else
      r.stamped = true;
  }
  const fs::path dir = resolve_handoffs_dir(r.handoffs_dir, r.settings, r.cwd, r.home);
  auto written = delivery_completion::write_receipt_handoff(dir, r.session_id, *receipt);
  if (written) {
    r.handoff_path = *written;
  } else {
    say("finalize: generic handoff failed: " + written.error());
    r.failed.push_back("handoff");
  }
}

void postmortem_step(Run& r) {
  // A reason that classifies to no outcome gets no postmortem, and postmortem_path stays null in
  // the event.
  if (!r.on.has_outcome) return;
  PostmortemRequest req{r.cwd,      r.session_id, r.m,
                        r.reason,   r.transcript, r.postmortems_dir,
                        r.settings, r.home,       [&r](const fs::path&) { return r.last_text(); }};
  auto written = write_postmortem(req);
  if (written) {
    r.postmortem_path = *written;
  } else {
    say("finalize: postmortem failed: " + written.error());
    r.failed.push_back("postmortem");
  }
}

// Must come after postmortem_step, whose path is part of the input. The result is dropped on
// purpose, so routing has no effect on the failed list or the exit code.
void route_step(const Run& r) {
  terminal_route::TerminalRouteInput in{elapsed_minutes(r.m.created_at),
                                        r.cwd,
                                        r.session_id,
                                        r.reason,
                                        r.events,
                                        r.global_events,
                                        r.m.graph_node_id,
                                        r.postmortem_path,
                                        r.m.target_claim_key,
                                        r.m.target_claim_holder};
  (void)terminal_route::route_terminal(in);
}

void question_step(Run& r) {
  // Tested before last_text so that runs that did not stop or get cancelled are spared this scan
  // of the transcript.
  if (!r.on.question || !r.transcript) return;
  const auto& text = r.last_text();
  if (!text) return;
  auto question = extract_operator_question(*text);
  // Checked per session, so a second finalize does not file the same question again. In that case
  // filed stays false, as it tells what this run did.
  if (!question || session_already_filed(r.cwd, r.session_id)) return;
  r.filed = file_outstanding_question(r.cwd, *question, r.m.graph_node_id);
}

void marker_step(Run& r) {
  const bool agent_self = env::is_set("JIV_AGENT_SELF"), driver_lib = env::is_set("JIV_DRIVER_LIB");
  std::optional<std::string> label;
  const auto home = paths::AgentsHome::from_env();
  // The lookup is made only when JIV_AGENT_SELF is set and JIV_DRIVER_LIB is not. A label found
  // here is printed as the reason for the skip and reaches should_mark as a true last argument.
  if (agent_self && !driver_lib) {
    label = terminal_stop::open_pr_label(home, r.m.graph_node_id, r.cwd);
    if (label) say("finalize: terminal-stop marker skipped: " + *label);
  }
  auto id = terminal_stop::should_mark(agent_self, driver_lib, r.m.claude_session_id.value_or(""), label.has_value());
  if (!id) return;
  auto written = terminal_stop::write_marker(home.path(), *id, r.reason);
  if (written) {
    say("finalize: terminal-stop marker written: " + paths::display_lossy(*written));
    r.marked = true;
  } else {
    // Printed but left out of failed, so a missing marker does not turn the run into a failed one.
    say("finalize: terminal-stop marker failed (non-fatal): " + written.error());
  }
}

void summary_step(const Run& r) {
  // The reason is part of the check along with the session, because dedup lets a later run of the
  // same session through. The return skips both the emit and the push to the parent.
  if (run_summary::run_summary_already_emitted(r.events, r.session_id, r.reason)) {
    say("finalize: run_summary for " + r.session_id + " (" + r.reason + ") already emitted; emit and push skipped");
    return;
  }
  // A summary names a pull request only for a cleared outcome; other runs, deliveries included,
  // pass none and avoid the lookup here.
  std::optional<std::string> pr_url = r.on.cleared ? r.pr_url() : std::nullopt;
  run_summary::emit_run_summary(r.events, r.global_events, r.session_id, r.m.graph_node_id, r.on.ship, r.reason,
                                pr_url);
  run_summary::push_run_summary_to_parent(r.session_id, r.m.graph_node_id, r.reason);
}

void node_steps(const Run& r) {
  // A delivery run closes on its receipt, so the pull request stamp and the check for held
  // findings are left out, while the node's do stamp below is made for every reason.
  if (!r.on.delivery) {
    stamps::stamp_node_pr(r.cwd, r.m.graph_node_id);
    auto held = arming::held_findings_backstop(r.cwd, r.events);
    if (held.status != "skipped") say("finalize: held review findings: " + held.status + " (" + held.reason + ")");
  }
  stamps::stamp_node_do(r.cwd, r.m, r.reason);
  // Compares the reason itself and not the cancel reading, so another reason classified as
  // cancelled does not release the claim.
  if (r.reason == "Interrupted") cancel_settle_claims(r.cwd, r.m);
}

void arming_step(Run& r) {
  const bool approved = r.m.auto_merge_approved.value_or(false);
  if (arming::should_arm_auto_merge(r.reason, approved)) {
    // The first reason found wins, and the second check is not made once the first has given one.
    // Either one leaves armed false and is recorded in the closing event.
    auto block = arming::merge_gating_optout_block_reason();
    if (!block) block = arming::optional_review_block_reason(r.cwd);
    if (block) {
      say("finalize: native auto-merge withheld: " + *block);
      r.block_reason = block;
      return;
    }
    r.armed = arming::arm_auto_merge(r.cwd, approved, r.m.auto_merge_source).armed;
    return;
  }
  // Without approval nobody expects a merge, so the step ends silently. With approval the message
  // below explains why nothing was armed.
  if (!approved) return;
  const std::string why = r.reason == "DoneUnreviewed"
                              ? "the PR is unreviewed (coverage 0); review the diff then re-run, or merge by hand"
                              : "not an arming terminal";
  say("finalize: auto-merge approved but " + r.reason + ": " + why + "; not armed");
}

Json event_data(const Run& r) {
  Json d = Json::object();
  d["session_id"] = r.session_id;
  d["termination_reason"] = r.reason;
  d["ship"] = r.on.ship;
  d["ledger_written"] = r.ledger_written;
  d["stamped"] = r.stamped;
  d["handoff_path"] = opt_text(r.handoff_path);
  d["postmortem_path"] = opt_text(r.postmortem_path);
  d["terminal_stop_marked"] = r.marked;
  d["graph_node_id"] = opt_text(r.m.graph_node_id);
  d["auto_merge_armed"] = r.armed;
  d["auto_merge_source"] = r.m.auto_merge_source.value_or("unknown");
  // Both WIP fields are null when nothing was rescued. With a rescue the commit is set, while the
  // branch can still be null.
  d["wip_commit_sha"] = r.rescue ? Json(r.rescue->commit) : Json(nullptr);
  d["wip_branch"] = r.rescue ? opt_text(r.rescue->branch) : Json(nullptr);
  d["outstanding_filed"] = r.filed;
  // Unlike the nullable fields above, this key is left out altogether when nothing was blocked.
  if (r.block_reason) d["auto_merge_blocked_reason"] = *r.block_reason;
  return d;
}

// Steps 21 to 24: the closing event, and the run log closed only by a clean run.
int close_run(Run& r) {
  // Built before the terminal event is tried, which is fine because failed_steps is filled in
  // separately below, after the last possible entry.
  Json data = event_data(r);
  // The delivery's terminal event claims success, so it is tried only while no step has failed. If
  // it cannot be written, that becomes a failure of its own and the run closes as failed.
  if (r.on.delivery && r.failed.empty() &&
      !delivery_completion::emit_terminal(r.events, r.global_events, r.session_id, r.delivery_note.value_or("")))
    r.failed.push_back("delivery_terminal");
  if (!r.failed.empty()) {
    data["failed_steps"] = r.failed;
    loopcheck::fire_history::emit_to_both(r.events, r.global_events, "session_finalize_failed", data);
  } else {
    (void)record_finalize_done(r.cwd, r.session_id, r.events, r.global_events);
    loopcheck::fire_history::emit_to_both(r.events, r.global_events, "session_finalized", data);
  }
  // Failed steps change the exit code for a delivery run only. Any other run returns 0 and shows
  // its failures in the event.
  return r.on.delivery && !r.failed.empty() ? 1 : 0;
}

// Step 7: an earlier closing event ends this run, except a non-ship one before
// a run that ships or has a pull request. Some exit code when it ends here.
std::optional<int> dedup(Run& r) {
  switch (prior_finalize_ship(r.events, r.session_id)) {
    case PriorFinalize::ship:
      // The session has already shipped, so no step is repeated; at most the missing finalize_done
      // record is added. Exit code 0 holds even if that record is refused.
      if (shadow_run_needs_finalize_done(r.cwd, r.session_id)) {
        if (record_finalize_done(r.cwd, r.session_id, r.events, r.global_events))
          say("finalize: repaired shadow closure for previously finalized session " + r.session_id);
        else
          say("finalize: shadow closure observer rejected previously finalized session " + r.session_id +
              "; legacy finalize remains complete");
      } else {
        say("finalize: session " + r.session_id + " already finalized (ship); early-return");
      }
      return 0;
    case PriorFinalize::non_ship:
      if (!r.on.ship && !r.on.pull_request) {
        say("finalize: session " + r.session_id + " ledger already recorded (non-ship); early-return");
        return 0;
      }
      // A pull request run that does not ship reuses the earlier ledger record. A run that ships
      // writes its own, so the ledger also holds the shipping reason.
      r.skip_ledger = !r.on.ship;
      return std::nullopt;
    case PriorFinalize::none:
      return std::nullopt;
  }
  return std::nullopt;
}

int finalize_session(Run& r) {
  // Has to come before any step, since the steps below write, commit and stamp. The closing event
  // has to come last, as it reports what they left in the Run and is what a later dedup looks for.
  if (auto early = dedup(r)) return *early;
  ledger_and_rescue(r);
  if (r.on.cleared) cleared_steps(r);
  if (r.on.delivery) delivery_steps(r);
  postmortem_step(r);
  route_step(r);
  question_step(r);
  marker_step(r);
  summary_step(r);
  node_steps(r);
  arming_step(r);
  return close_run(r);
}

}  // namespace

int run_finalize(const std::vector<std::string>& words) {
  // Scans all words before any parsing, so help wins even next to an unknown flag or in the place
  // of a value.
  for (const auto& w : words)
    if (w == "--help" || w == "help" || w == "-h") {
      std::string out(kFinalizeUsage);
      out.push_back('\n');
      std::fputs(out.c_str(), stdout);
      std::fflush(stdout);
      return 0;
    }
  Flags flags;
  // Words are taken as flag and value pairs. For --state a --cwd the third word sits at index 2
  // with nothing after it and is refused. A value is not inspected, so --state --cwd stores --cwd
  // as the state path, and a repeated flag keeps its last value.
  for (std::size_t i = 0; i < words.size(); i += 2) {
    const std::string& w = words[i];
    if (std::find(kFlags.begin(), kFlags.end(), w) == kFlags.end()) return usage_error("unknown flag: " + w);
    if (i + 1 == words.size()) return usage_error(w + " needs a value");
    flags[w] = words[i + 1];
  }
  if (!flags.count("--state") || !flags.count("--cwd") || !flags.count("--reason"))
    return usage_error("--state, --cwd and --reason are required");
  Run r;
  r.reason = flags["--reason"];
  auto outcome = run_outcome::classify_legacy(r.reason);
  // An unknown reason is refused before the manifest is read or a lock is taken, so a misspelt one
  // leaves no trace in the journals.
  if (!outcome) return usage_error(outcome.error().message());
  r.on = readings_of(*outcome);
  r.state = flags["--state"];
  r.cwd = flags["--cwd"];
  r.transcript = flag_path(flags, "--transcript");
  r.settings = flag_path(flags, "--settings");
  r.handoffs_dir = flag_path(flags, "--handoffs-dir");
  r.postmortems_dir = flag_path(flags, "--postmortems-dir");
  auto home = env::var("HOME");
  if (home) r.home = fs::path(*home);
  r.events = flag_path(flags, "--events").value_or(paths::events_path(r.cwd));
  // The global journal depends on HOME when the flag is absent; without HOME it falls back to the
  // project's own .jiv directory.
  r.global_events = flag_path(flags, "--global-events")
                        .value_or(home ? fs::path(*home) / ".jiv" / "events.jsonl" : r.cwd / ".jiv" / "events.jsonl");
  // The exit code for runs that end before any step. For DoneDelivery that is a failure, as its
  // receipt was never finalized; for other reasons it is a normal end.
  const int nothing = r.reason == "DoneDelivery" ? 1 : 0;
  auto text = safe_read::read_regular(r.state, kManifestCap);
  if (!text) {
    say("finalize: manifest " + paths::display_lossy(r.state) + " unreadable (" + text.error().reason +
        "); nothing to finalize (likely delegated/archived)");
    return nothing;
  }
  r.m = parse_manifest_fields(*text);
  // The session id names the lock and is the key for finding earlier closing events, so without
  // one a repeat could not be detected.
  auto id = nonblank(r.m.session_id);
  if (!id) {
    say("finalize: manifest has no session_id; skipping (cannot dedup)");
    return nothing;
  }
  r.session_id = *id;
  // Falls back from the manifest's claude_session_id to the transcript's file name: /t/abc.jsonl
  // gives abc. With neither, the key is empty.
  r.cost_key = nonblank(r.m.claude_session_id).value_or(r.transcript ? r.transcript->stem().string() : "");

  // A second finalize of the session waits here, then finds the first one's
  // closing event; the closing events are written before the lock is let go.
  auto lock = file_lock::lock_exclusive(session_lock_path(r.events, r.session_id), kSessionLockWait);
  // Going on without the lock could run the steps twice, so a wait that fails ends the run with
  // nothing written.
  if (!lock) {
    say("finalize: session " + r.session_id + " not finalized: " + lock.error().message());
    return nothing;
  }
  int code = 0;
  {
    // Each journal's store is opened once for all the run's reads and writes,
    // and the closing events go into their journals in one transaction each.
    store_conn::KeepOpen one_connection_per_store;
    // Locals are destroyed in reverse order: the held events end first, then the kept connections,
    // both at the end of this block. The lock is declared outside it and lasts until the function
    // returns, which keeps the order a waiting run relies on.
    loopcheck::fire_history::FireEvents held;
    code = finalize_session(r);
  }
  return code;
}

}  // namespace jiv::finalize
