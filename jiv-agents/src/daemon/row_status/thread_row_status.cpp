/*
 * Decides whether an incoming inside-leg report replaces the one on a registry row, and raises
 * operator notices. The gate finds the row, asks supersedes, and works out the journal flag and
 * badge from the old report before overwriting it. It only returns the badge; notify_badge is a
 * separate call that starts the notice on a detached thread.
 */
#include "daemon/row_status/thread_row_status.h"

#include <pthread.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "base/time_text/time_text.h"
#include "evidence/scrape/scrape.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::daemon {

// An unset id matches nothing, not even an empty `session_id`.
bool entry_holds_session(const state::RegistryEntry& row, std::string_view session_id) {
  for (const auto* id : {&row.codex_session_id, &row.gemini_session_id, &row.session_id, &row.claude_session_uuid})
    if (*id && **id == session_id) return true;
  return false;
}

namespace thread_row_status {

namespace {

bool same_reason(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// A notice runs on its own thread with its own bound, so no caller ever waits on it.
void run_detached(const char* thread_name, bounded_cmd::Command cmd, uint64_t bound_secs, bool warn) {
  try {
    // The name is captured as a bare pointer, so it must outlive the detached thread; both callers
    // pass string literals.
    std::thread([thread_name, cmd = std::move(cmd), bound_secs, warn]() mutable {
      // Linux allows 15 characters here. "operator-notice" uses all of them, and a longer name
      // would be refused.
      pthread_setname_np(pthread_self(), thread_name);
      // Copied out first, because `cmd` is moved away before the message needs the program name.
      std::string program = cmd.program;
      auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), bound_secs);
      if (!r && warn)
        std::fprintf(stderr, "jiv-agents-daemon: operator notice not started (%s inbox notify): %s\n", program.c_str(),
                     r.error().message().c_str());
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no notice: notices are best effort.
  }
}

}  // namespace

bool supersedes(const state::InsideLegReport& prior, const state::InsideLegReport& next) {
  if (next.seq > prior.seq) return true;
  auto a = time_text::rfc3339_like_to_secs(prior.received_at);
  auto b = time_text::rfc3339_like_to_secs(next.received_at);
  if (!a || !b) return false;
  // An earlier stamp counts as 0; a plain unsigned subtraction would wrap to a huge number and
  // pass the test. With seq 7 then 3 but an hour between them, 3600 exceeds 120 and the report is
  // taken.
  uint64_t later = *b > *a ? *b - *a : 0;
  return later > 120;
}

bool journals_transition(const std::optional<state::InsideLegReport>& prior, const state::InsideLegReport& next) {
  if (!prior) return true;
  if (prior->state != next.state) return true;
  // The states are equal at this point, so a blocked `next` means the prior report was blocked
  // too.
  return next.state == state::InsideLegState::Blocked && !same_reason(prior->reason, next.reason);
}

GateResult gate_inside_leg_onto_row_journaled(state::Registry& registry, std::string_view session_id,
                                              state::InsideLegReport report) {
  GateResult out;
  state::RegistryEntry* row = nullptr;
  for (auto& r : registry.agents)
    if (entry_holds_session(r, session_id)) {
      row = &r;
      break;
    }
  if (!row) return out;
  // This refers into the row itself, so everything that needs the old report must run before the
  // row is assigned below.
  const auto& prior = row->inside_leg;
  if (prior && !supersedes(*prior, report)) return out;
  out.applied = true;
  out.journal = journals_transition(prior, report);
  std::string text = report.reason ? *report.reason : std::string(state::inside_leg_word(report.state));
  bool was_blocked = prior && prior->state == state::InsideLegState::Blocked;
  bool was_done = prior && prior->state == state::InsideLegState::Done;
  // Role level 0 counts as having no role, so such a row still gets a done badge.
  bool has_role = row->role_level && *row->role_level != 0;
  // Only the change into a state raises a badge: blocked again with another reason is journaled
  // but raises none.
  if (report.state == state::InsideLegState::Blocked && !was_blocked)
    out.badge = Badge{text, false};
  else if (report.state == state::InsideLegState::Done && !was_done && !has_role)
    out.badge = Badge{text, true};
  if (!report.posture && prior && prior->posture) report.posture = prior->posture;
  row->inside_leg = std::move(report);
  row->screen_state.reset();
  return out;
}

std::string toast_script(const std::string& name, const std::string& text) {
  // One pass over the input, so the backslash added before a quote is not doubled in turn.
  auto escape = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '\\')
        o += "\\\\";
      else if (c == '"')
        o += "\\\"";
      else
        o += c;
    }
    return o;
  };
  return "display notification \"" + escape(text) + "\" with title \"" + escape(name) + "\"";
}

void notify_transition(const std::string& title, const std::string& body) {
  bounded_cmd::Command cmd(scrape::jiv_bin(), {"inbox", "notify", title, body});
  run_detached("operator-notice", std::move(cmd), 30, true);
}

void notify_badge(const std::string& name, const std::string& text, bool done, bool notify_on_blocked,
                  bool notify_on_done) {
  if (done) {
    if (!notify_on_done) return;
    if (env::var("JIV_TEST_HERMETIC").value_or("") == "1") return;
    // Where osascript is missing the toast fails quietly under the same bound.
    run_detached("badge-toast", bounded_cmd::Command("osascript", {"-e", toast_script(name, text)}), 5, false);
    return;
  }
  if (notify_on_blocked) notify_transition(name, text);
}

}  // namespace thread_row_status

}  // namespace jiv::daemon
