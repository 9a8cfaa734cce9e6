// A stopped Claude session brought back in the background by its re-entry
// plan, proven to be the same session and live before its row says so; and a
// message delivered into it once it is.
#include <algorithm>
#include <iostream>
#include <thread>

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/agents_listing.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_program.h"
#include "drivers/claude/claude_supervisor.h"
#include "drivers/claude/job_state.h"
#include "drivers/claude/launch_text.h"
#include "drivers/claude/messaging.h"
#include "evidence/truth_probe/truth_probe.h"
#include "journal/agents_event/agents_event.h"
#include "loops/reentry/reentry_plan.h"
#include "mail/inject/landing.h"
#include "mail/inject/transports.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/state/update.h"
#include "resume/routes/resume_wake.h"

namespace jiv::resume_wake {

namespace fs = std::filesystem;

namespace {

// The trailing space belongs to the match: copy_short_from_notice starts reading hex digits right
// behind it, and a notice without it would yield an empty id.
constexpr std::string_view kCopyNotice = "started a copy as ";

// Empty when the job's state cannot be read, which lets the caller treat a session without a state
// file as one that has no earlier time to beat.
std::optional<std::string> job_updated_at(const fs::path& job_dir) {
  auto st = claude_ask::read_state_json(job_dir);
  if (!st) return std::nullopt;
  return st->updated_at;
}

// Needs a plan with a non-empty argv, because front() and begin() + 1 are undefined on an empty
// one; run_and_confirm_respawn_with_truth refuses such a plan before it calls this.
bounded_cmd::Command plan_command(const reentry::ReentryPlan& plan) {
  bounded_cmd::Command cmd(plan.argv.front(), std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()));
  cmd.cwd = plan.cwd;
  claims::stamp_command_env(cmd, plan.name, "claude", plan.session_id);
  if (plan.node && !plan.node->empty()) cmd.env["JIV_NODE"] = *plan.node;
  // Written last so that the plan's own environment wins over the stamped identity and JIV_NODE
  // when they name the same variable.
  for (const auto& [k, v] : plan.env) cmd.env[k] = v;
  return cmd;
}

// A missing code means that the process did not exit by itself, so the message reads "exited
// signal" instead of showing a number.
std::string exit_status_word(const std::optional<int>& code) { return code ? std::to_string(*code) : "signal"; }

// Any other word, such as "stalled" or "unknown", is not proof of life and keeps the caller
// polling.
bool live_truth(const std::string& word) { return word == "working" || word == "watching" || word == "your-move"; }

// The bg-resume output check: nothing when the relaunch continued the plan's
// session, else the exit code after the copy it started was stopped.
std::optional<int> copy_check(const reentry::ReentryPlan& plan, const std::string& verb, const std::string& name,
                              const std::string& text) {
  // The id is looked for in two ways: the general parse first, then the digits behind the copy
  // notice, which win when there are exactly 8 of them.
  std::optional<std::string> reported;
  if (auto id = claude_ask::parse_short_id(text)) reported = *id;
  const bool notice = text.find(kCopyNotice) != std::string::npos;
  if (notice)
    if (auto copy = copy_short_from_notice(text); copy.size() == 8) reported = copy;
  // Without a notice, output that names no id, or names the plan's own, counts as a continued
  // session. For a plan on feed0001, "feed0001" passes while "beef0002" is taken for a copy.
  if (!notice && !(reported && *reported != plan.short_id)) return std::nullopt;
  // The stop is sent only to an id that differs from the plan's; otherwise it would end the very
  // session that is to be kept.
  if (reported && *reported != plan.short_id) {
    bounded_cmd::Command stop(claude_program::program(), {"stop", *reported});
    stop.cwd = plan.cwd;
    // The stop runs in the same directory and with the same plan environment as the relaunch, so
    // that it addresses the same Claude setup.
    for (const auto& [k, v] : plan.env) stop.env[k] = v;
    constexpr uint64_t kStopLimitSecs = 60;
    (void)bounded_cmd::output_with_timeout_result(std::move(stop), kStopLimitSecs);
  }
  std::cerr << "jiv agents " << verb << ": refused: session " << plan.session_id
            << " is already running, so the relaunch started a COPY instead of continuing it and the copy was "
               "stopped. Reach the live original with `jiv agents attach "
            << name << "`.\n";
  return 3;
}

}  // namespace

// Takes the whole run of hex digits behind the notice, whatever its length and with its case kept;
// the caller checks for 8. "started a copy as aB12cD34, see" stops at the comma and gives
// "aB12cD34"; no notice or no digits gives an empty string.
std::string copy_short_from_notice(std::string_view text) {
  auto at = text.find(kCopyNotice);
  if (at == std::string_view::npos) return {};
  std::string out;
  for (char c : text.substr(at + kCopyNotice.size())) {
    // The cast is needed because isxdigit is undefined for a negative char, and program output may
    // hold bytes above 127.
    if (!std::isxdigit(static_cast<unsigned char>(c))) break;
    out.push_back(c);
  }
  return out;
}

// Runs the plan's command, asks for proof that the same session came back, and only then marks the
// row Live and writes the event. Returns 0 when all of that held, 3 for a refusal, 1 when the
// command could not run or failed, and 16 when it ran but the session or its row could not be
// confirmed.
int run_and_confirm_respawn_with_truth(const reentry::ReentryPlan& plan, const std::string& name,
                                       const std::string& verb, const std::string& event_type,
                                       const fs::path& agents_home, const TruthReader& truth, const Sleep& sleep,
                                       const RosterReader& roster) {
  const std::string p = "jiv agents " + verb + ": ";
  if (plan.argv.empty()) {
    std::cerr << p << "refused: the re-entry plan for " << name << " names no command to run\n";
    return 3;
  }
  // The mechanism chooses the proof: a bg-resume is judged by its output and a readable state
  // file, any other by a state timestamp that moved.
  const bool bg = plan.mechanism == "bg-resume";
  const fs::path job_dir = claude_ask::ClaudeHome::from_env().jobs_dir_for(plan.short_id);
  std::optional<std::string> before;
  // Must be read before the command starts; read afterwards it would already hold the new time and
  // no advance could be seen.
  if (!bg) before = job_updated_at(job_dir);
  bounded_cmd::Command cmd = plan_command(plan);
  // Has to come before either branch launches the command, since the guard concerns the supervisor
  // that the launch will meet.
  claude_supervisor::guard_birth_for_plan(plan.env);
  const std::string command = text::join(plan.argv, " ");
  if (bg) {
    constexpr uint64_t kBgResumeLimitSecs = 120;
    auto out = bounded_cmd::output_with_timeout_result(cmd, kBgResumeLimitSecs);
    if (!out) {
      std::cerr << p << "failed to run " << cmd.program << ": " << out.error().message() << "\n";
      return 1;
    }
    if (!out->success()) {
      std::cerr << p << command << " for " << name << " exited " << exit_status_word(out->exit_code()) << "\n";
      return 1;
    }
    // Both streams are searched, so the copy notice and the job id are found whichever one carries
    // them.
    const std::string said = text::utf8_lossy(out->out) + text::utf8_lossy(out->err);
    // Comes before the state check because the original session may already have a readable state
    // file, which would let a started copy pass as success.
    if (auto code = copy_check(plan, verb, name, said)) return *code;
    // Only asks that the state can be read, not that its time moved; the liveness polling below
    // carries the rest of the proof.
    if (!claude_ask::read_state_json(job_dir)) {
      std::cerr << p << "respawn for " << name << " reported success but " << (job_dir / "state.json").string()
                << " did not advance; the row is NOT confirmed back in agent view. Check `claude agents` before "
                   "retrying.\n";
      return 16;
    }
  } else {
    auto run = run_waited(cmd);
    if (!run) {
      std::cerr << p << "failed to run " << cmd.program << ": " << run.error() << "\n";
      return 1;
    }
    // A run ended by a signal has no code, and an empty optional differs from 0, so it fails here
    // as well.
    if (run->code != 0) {
      std::cerr << p << command << " for " << name << " exited " << exit_status_word(run->code) << "\n";
      return 1;
    }
    // The new time must be strictly later: 10:00 after 10:00 fails, 11:00 after 10:00 passes. With
    // no earlier time any timestamp counts, and no timestamp afterwards always fails.
    auto after = job_updated_at(job_dir);
    // Byte-wise: the timestamps are written in one fixed form.
    const bool advanced = after && (!before || *after > *before);
    if (!advanced) {
      std::cerr << p << "respawn for " << name << " reported success but " << (job_dir / "state.json").string()
                << " did not advance; the row is NOT confirmed back in agent view. Check `claude agents` before "
                   "retrying.\n";
      return 16;
    }
  }
  std::string last = "unknown";
  // One probe of the session. A live truth word settles it; failing that, only a bg-resume may
  // fall back to the roster. `last` keeps the latest truth word for the failure message.
  auto confirmed = [&] {
    if (auto word = truth(plan.session_id)) {
      last = *word;
      if (live_truth(last)) return true;
    }
    if (!bg) return false;
    auto snap = roster(std::nullopt);
    // An unreadable roster proves nothing either way, so the loop simply tries again.
    if (snap.unknown) return false;
    const auto* row = snap.find(plan.short_id);
    if (!row) return false;
    // Taken over the whole listing rather than this row, as has_live_process judges the row in the
    // light of whether the listing carries pids at all.
    const bool any_pid =
        std::any_of(snap.rows.begin(), snap.rows.end(), [](const auto& r) { return r.pid.has_value(); });
    if (row->has_live_process(any_pid) || row->state == "working") {
      last = "roster:" + row->state.value_or("present");
      return true;
    }
    return false;
  };
  constexpr int kReads = 10;
  bool live = false;
  // Sleeps before each read but the first, so ten reads cost at most nine waits, 18 seconds, and a
  // session that is live at once costs none.
  for (int i = 0; i < kReads && !live; ++i) {
    if (i > 0) sleep(std::chrono::seconds(2));
    live = confirmed();
  }
  if (!live) {
    std::cerr << p << "respawned " << name << ", but truth reads " << last << "; not confirmed live.\n";
    return 16;
  }
  // Name and session must both match, so a row that meanwhile went to another session is left
  // alone. The returned flag tells a missing row apart from a registry that could not be updated.
  auto flipped = state::update_registry(agents_home / "registry.json", [&](state::Registry& reg) {
    bool any = false;
    for (auto& e : reg.agents)
      if (e.name == plan.name && e.harness_session_id == plan.session_id) {
        e.status = state::AgentStatus::Live;
        e.exited_at.reset();
        any = true;
      }
    return any;
  });
  if (!flipped) {
    std::cerr << p << "registry flip failed: " << flipped.error().message() << "\n";
    return 16;
  }
  if (!*flipped) {
    std::cerr << p << name << " is live, but no registry row carries session " << plan.session_id
              << "; the row was removed while the relaunch ran.\n";
    return 16;
  }
  // Written after the flip, so the journal never reports a resume whose row was not marked Live.
  agents_event::append_agents_event(
      events_journal(agents_home), event_type,
      {{"name", name}, {"provider", "claude"}, {"session_id", plan.session_id}, {"cwd", plan.cwd}});
  std::cerr << name << " is live again under " << plan.session_id << " (same session id).\n"
            << "`jiv agents attach " << name << "` to drop in.\n";
  return 0;
}

int run_and_confirm_respawn(const reentry::ReentryPlan& plan, const std::string& name, const std::string& verb,
                            const std::string& event_type, const fs::path& agents_home) {
  return run_and_confirm_respawn_with_truth(
      plan, name, verb, event_type, agents_home, truth_probe::family1_truth_state,
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, claude_roster::read_all_agents_in);
}

// Confirms first, then wraps the message, claims the attach and delivers. The confirm step,
// delivery and sleep are passed in so that the order can be checked without a session.
int respawn_and_deliver_with(const reentry::ReentryPlan& plan, const std::string& name,
                             const std::optional<std::string>& message, const fs::path& agents_home,
                             const std::function<int()>& confirm, const ControlSockDeliver& deliver,
                             const Sleep& sleep) {
  // A failed confirmation passes its code on and nothing is delivered; without a message, success
  // ends here with 0.
  if (int code = confirm(); code != 0 || !message) return code;
  // Built before the claim is taken, so a message that cannot be wrapped returns 2 and leaves no
  // claim behind.
  auto container = claude_ask::build_cross_session_container(*message, parked_sender_name(agents_home));
  if (!container) {
    std::cerr << "jiv agents resume: " << container.error() << "\n";
    return 2;
  }
  // Keyed by the short id, so that two writers do not attach to one session together; the refusal
  // brings its own code.
  if (auto refused = acquire_named_session_claim("resume-attach:" + plan.short_id, plan.short_id)) {
    std::cerr << refused->message << "\n";
    return refused->code;
  }
  mail_inject::DeliveryOptions o;
  o.enter_delay = std::chrono::milliseconds(mail_inject::default_enter_delay_ms(mail_inject::Lane::Claude));
  auto failure = deliver(plan.session_id, *container, o);
  // Only these two failures get a second try, one second later, as the session may just have come
  // up. Any other, such as "not-confirmed", is final.
  if (failure && (*failure == "attach-failed" || *failure == "not-injectable")) {
    sleep(std::chrono::seconds(1));
    failure = deliver(plan.session_id, *container, o);
  }
  if (failure) {
    std::cerr << "jiv agents resume: respawned " << name << ", but the message was NOT delivered (" << *failure
              << ").\n";
    return 16;
  }
  agents_event::append_agents_event(
      events_journal(agents_home), "agent_resumed",
      {{"name", name}, {"provider", "claude"}, {"session_id", plan.session_id}, {"cwd", plan.cwd}});
  std::cerr << "jiv agents resume: revived and delivered the message to " << name << " (" << plan.short_id
            << "); the transcript shows it.\n";
  return 0;
}

int respawn_and_deliver(const reentry::ReentryPlan& plan, const std::string& name,
                        const std::optional<std::string>& message, const fs::path& agents_home) {
  return respawn_and_deliver_with(
      plan, name, message, agents_home,
      [&] { return run_and_confirm_respawn(plan, name, "resume", "agent_resumed", agents_home); },
      mail_inject::deliver_via_control_sock, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

}  // namespace jiv::resume_wake
