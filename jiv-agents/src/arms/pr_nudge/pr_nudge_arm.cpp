/*
 * Walks a list of open work rows and pushes stalled agent sessions back to work, one rung at a
 * time. For each row it loads the stored ladder state, gets a decision, and then waits, pauses,
 * sends mail, resumes the session or files an operator task. The state lives in one JSON file per
 * session and carries attempts, pauses and escalation from one pass to the next. Handlers take
 * both the new and the old state, so they can skip needless writes and tell what this pass
 * changed. A pass ends by deleting the state files of sessions that are no longer listed.
 */
#include "arms/pr_nudge/pr_nudge_arm.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "base/text/text.h"
#include "drivers/claude/launch_text.h"
#include "feed/fleet_task/fleet_task.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "mail/inject/send_receipt.h"
#include "pr_watch/canonical_check/canonical_check.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::pr_nudge::arm {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Tasks are filed and closed under this same lane, so both calls must keep using it.
constexpr const char* kLane = "pr-nudge";
constexpr const char* kSender = "jiv/pr-nudge";
constexpr std::int64_t kPauseEmitSecs = 3600;
// Prefixed to every nudge, whether mailed or passed to resume, so the receiving session can rank
// it below a hold.
constexpr const char* kAttribution =
    "Automatic retry from the jiv daemon pr-nudge arm, not a person. A hold from your team or the operator "
    "outranks it.";

// Doubles as the task key: escalate files under this string and apply closes under it. With PR 42
// on node n1 it gives "PR #42 on n1". Changing the wording would stop apply from matching tasks
// that are already open.
std::string subject(const OpenPrRow& row) {
  return row.pr ? "PR #" + std::to_string(*row.pr) + " on " + row.node : "dead worker on " + row.node;
}

Json pr_value(const OpenPrRow& row) { return row.pr ? Json(*row.pr) : Json(nullptr); }

std::string cut(std::string_view s, std::size_t n) { return std::string(text::first_code_points(s, n)); }

// Counts code points rather than bytes, the same unit cut uses, so length budgets hold for
// non-ASCII text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += text::decode_lenient(s, i).len) ++n;
  return n;
}

/// The last line of `text` that is not blank, trimmed.
std::string last_line(std::string_view text) {
  std::string last;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    const std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A final line without a newline moves the position to the end of the text, which stops the
    // loop after that line is examined.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) last = std::string(trimmed);
  }
  return last;
}

std::string str_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void save_if_changed(const paths::AgentsHome& home, const OpenPrRow& row, const LadderState& now,
                     const LadderState& old) {
  if (now != old) save_state(home, row.session_id, now);
}

/// The body of the nudge, or none when a PR row's status does not call for one.
std::optional<std::string> nudge_body(const OpenPrRow& row, const std::optional<Json>& status) {
  // A row without a PR needs no status: the worker stopped before opening one, so the text depends
  // only on where it stopped.
  if (!row.pr) {
    // In the canonical checkout the session must not commit, so it is sent to a worktree instead
    // of being told to commit its files.
    if (canonical_check::is_canonical_checkout(row.cwd))
      return "continue: node " + row.node + " is in_progress and its session stopped in the canonical checkout " +
             row.cwd + ". Commit nothing there. Run `jiv do target start " + row.node +
             "` and continue the node in its worktree.";
    return "continue: node " + row.node + " is in_progress and its session stopped. Read `git status` in " + row.cwd +
           "; commit only this node's files and drive the node to a PR.";
  }
  if (!status || !status->is_object()) return std::nullopt;
  const Json& s = *status;
  const auto settled = s.find("settled");
  const bool is_settled = settled != s.end() && settled->is_boolean() && settled->get<bool>();
  const std::string verdict = str_of(s, "verdict");
  // Only an open PR with a settled green or red verdict gets a message. A pending, merged or
  // unreadable status yields none, and nudge then sends nothing and spends no attempt.
  if (!is_settled || (verdict != "green" && verdict != "red") || str_of(s, "pr_state") != "OPEN") return std::nullopt;
  const std::string pr = std::to_string(*row.pr);
  const std::string head = cut(str_of(s, "head"), 12);
  std::string failing;
  const auto failures = s.find("failures");
  if (failures != s.end() && failures->is_array() && !failures->empty()) {
    for (const auto& f : *failures) {
      if (!failing.empty()) failing += " | ";
      failing += failure_item(f);
    }
  }
  const bool red = settled_red_head(s).has_value();
  // With no failure list to quote, a red head still needs something to act on, so the text points
  // at the status command.
  if (failing.empty() && red) failing = "see `jiv do pr status " + pr + "`";
  if (verdict == "red" && red)
    return "continue: PR #" + pr + " on node " + row.node + " settled red at " + head +
           ". Fix the failing checks, push, and drive it to merge. Failing: " + failing;
  std::string body = "continue: PR #" + pr + " on node " + row.node +
                     " is open and not merged. Drive it to merge. jiv do pr status " + pr + ": " + verdict + " " +
                     (is_settled ? "settled" : "unsettled") + " @ " + head;
  if (!failing.empty()) body += ". Failing: " + failing;
  return body;
}

void escalate(const paths::AgentsHome& home, const events::EventEmitter& emitter, const OpenPrRow& row,
              LadderState state) {
  const std::string title = "pr-nudge: " + subject(row);
  // Adds the delivery count only when something was lost: with undelivered at 2 the text gains ",
  // and 2 of them never landed in the session".
  const std::string suffix = state.undelivered > 0 ? ", and " + std::to_string(state.undelivered) +
                                                         " of them never landed in the session"
                                                   : std::string();
  // The 3 is literal text, not state.attempts, so a change to the ladder's length has to be made
  // here too.
  const std::string text = title + ", session " + row.session_id + ": 3 nudges drew no activity" + suffix +
                           ". The row is kept. Resume it with `jiv agents resume " + row.session_id +
                           "`, or record a merge order.";
  auto filed = fleet_task::file_once(provider_cap::questions_path(home.path()), kLane, subject(row), row.cwd, text,
                                     "jiv agents resume " + row.session_id, row.node);
  // A refusal is only logged; the state is still marked escalated and the event still goes out.
  if (!filed) std::fprintf(stderr, "pr-nudge: task refused: %s\n", filed.error().c_str());
  state.escalated = true;
  save_state(home, row.session_id, state);
  (void)emitter.emit("pr_nudge_escalated", Json{{"session_id", row.session_id},
                                                {"node", row.node},
                                                {"pr", pr_value(row)},
                                                {"undelivered", state.undelivered}});
}

void nudge(const paths::AgentsHome& home, const events::EventEmitter& emitter, const OpenPrRow& row,
           LadderState state, const LadderState& old, NudgeRung rung, const std::optional<Json>& status,
           std::int64_t now, const Runner& run) {
  // Holds are read again right before sending, because apply's decision step is handed the runner
  // and a hold can appear while it works.
  if (merge_order_hold(home, row.node) || loop_pause_hold(home, row)) {
    record_pause(home, emitter, row, state, old, now);
    return;
  }
  const auto body = nudge_body(row, status);
  if (!body) {
    save_if_changed(home, row, state, old);
    return;
  }
  const std::string text = std::string(kAttribution) + " " + *body;
  // The message flag and its text must stay the last two elements, since the mail fallback inserts
  // a flag just before them.
  std::vector<std::string> resume{"jiv", "agents", "resume", row.session_id, "--message", text};
  const std::vector<std::string> mail{"jiv",       "agents", "mail",         "send",         "--from-name",
                                      kSender,     "--origin", "scheduler",  row.session_id, text};
  bool delivered = false;
  bool resumed = false, fallback = false;
  RunOutput resume_out, first;
  // Mail goes first on this rung and resume is the fallback. Only exit code 0 together with a
  // hosted receipt counts as delivered by mail.
  if (rung == NudgeRung::Mail) {
    first = run(mail, "");
    const std::string receipt = mail_inject::mail_send_receipt(first.stdout_text);
    if (first.code == 0 && receipt.find("delivered (hosted)") != std::string::npos) {
      delivered = true;
    } else if (receipt.find("durable") != std::string::npos && row.busy) {
      // The mail is queued and the session is busy, so no resume is tried. The attempt still
      // counts, and it counts as undelivered.
      delivered = false;
    } else {
      if (receipt.find("durable") != std::string::npos) {
        state.mail_durable = true;
        // The mail already holds this text, so resume is told that the message is queued. The
        // arguments become: resume, session id, this flag, the message flag, the text.
        if (row.harness == "claude") resume.insert(resume.end() - 2, "--message-already-queued");
      }
      resume_out = run(resume, "");
      resumed = fallback = true;
      delivered = resume_out.code == 0;
    }
  } else {
    first = resume_out = run(resume, "");
    resumed = true;
    delivered = resume_out.code == 0;
  }
  // A supervisor shutting down is a pause, not a failed attempt.
  if (resumed && resume_out.code == 19) {
    record_pause(home, emitter, row, state, old, now);
    return;
  }
  ++state.attempts;
  if (resumed && resume_out.code == 17) {
    // Another session holds the node: the ladder stops without a task.
    state.escalated = true;
    state.reassigned = true;
  } else if (!delivered) {
    // Skipped for exit code 17, so a node held by another session does not raise the undelivered
    // count.
    ++state.undelivered;
  }
  state.last_nudge_at = now;
  save_state(home, row.session_id, state);
  // Taken from the first command run, so after a fallback the receipt still describes the mail,
  // while the resume result goes in its own fields.
  std::string receipt = cut(last_line(first.stdout_text), 200);
  if (receipt.empty()) receipt = "exit " + std::to_string(first.code);
  Json data{{"session_id", row.session_id},
            {"node", row.node},
            {"pr", pr_value(row)},
            {"action", rung == NudgeRung::Mail ? "mail" : "resume"},
            {"attempt", state.attempts},
            {"delivered", delivered},
            {"receipt", receipt}};
  const std::string reason = resumed && resume_out.code != 0 ? stderr_reason(resume_out.stderr_text) : "";
  if (fallback) {
    data["fallback"] = "resume";
    data["resume_exit"] = resume_out.code;
    if (!reason.empty()) data["resume_reason"] = reason;
  } else if (rung == NudgeRung::Resume && !reason.empty()) {
    data["reason"] = reason;
  }
  // Reported only when this pass recorded a different red head from the stored one.
  if (state.red_head && state.red_head != old.red_head) data["red_head"] = *state.red_head;
  (void)emitter.emit("pr_nudge_sent", data);
}

}  // namespace

// Best effort: a missing path or a failed open returns silently, leaving the state unsaved.
// O_NOFOLLOW makes the open fail if the file itself is a symlink, and mode 0600 keeps a new file
// private to its owner.
void save_state(const paths::AgentsHome& home, std::string_view session_id, const LadderState& state) {
  const auto path = state_path(home, session_id);
  if (!path) return;
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  const std::string text = state_text(state);
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

void record_pause(const paths::AgentsHome& home, const events::EventEmitter& emitter, const OpenPrRow& row,
                  LadderState state, const LadderState& old, std::int64_t now) {
  // Saved before the throttle check, so other state changes survive a pass that emits nothing.
  save_if_changed(home, row, state, old);
  // Limits the event to one per hour for each session. After an emit at 1000, a pause at 4599 is
  // silent and one at 4600 emits again.
  if (state.last_pause_emit_at && now - *state.last_pause_emit_at < kPauseEmitSecs) return;
  (void)emitter.emit("pr_nudge_paused", Json{{"session_id", row.session_id}, {"node", row.node}, {"pr", pr_value(row)}});
  state.last_pause_emit_at = now;
  save_state(home, row.session_id, state);
}

// Returns the first line that still has text once ANSI codes and backticks are gone. Backticks are
// dropped because failure_item wraps its result in them, and a stray one would end the quoting
// early. A line of backticks alone is passed over.
std::string clean_label(std::string_view text) {
  const std::string plain = claude_ask::strip_ansi_csi(text);
  std::size_t at = 0;
  while (at < plain.size()) {
    const auto nl = plain.find('\n', at);
    const std::string_view line =
        std::string_view(plain).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? plain.size() : nl + 1;
    std::string kept;
    for (char c : text::trim(line))
      if (c != '`') kept += c;
    if (!text::trim(kept).empty()) return std::string(text::trim(kept));
  }
  return {};
}

std::string stderr_reason(std::string_view text) { return cut(last_line(text), 200); }

std::string failure_item(const Json& failure) {
  auto field = [&](const char* key) { return failure.is_object() ? clean_label(str_of(failure, key)) : std::string(); };
  std::string name = field("check");
  if (name.empty()) name = "?";
  if (const std::string step = field("step"); !step.empty()) name += " [" + step + "]";
  if (const std::string error = field("first_error"); !error.empty()) {
    // The 4 covers the ": " separator and the two backticks, keeping the result within 160 code
    // points. A 56-character name leaves room for 100, so a 130-character error becomes 97
    // characters plus "...". With 7 or less left the error is dropped.
    const std::size_t used = chars(name) + 4;
    const std::size_t room = used > 160 ? 0 : 160 - used;
    if (chars(error) <= room)
      name += ": " + error;
    else if (room > 7)
      name += ": " + cut(error, room - 3) + "...";
  }
  // A long name alone can exceed the budget: 155 plus "..." is 158, and the backticks make 160.
  if (chars(name) > 158) name = cut(name, 155) + "...";
  return "`" + name + "`";
}

void apply(const paths::AgentsHome& home, const events::EventEmitter& emitter, const OpenPrRow& row,
           const LadderState& state, bool merge_hold, std::int64_t interval_s, std::int64_t now, const Runner& run) {
  const bool loop_hold = loop_pause_hold(home, row);
  const NudgeDecision d = decide_with_read(row, state, merge_hold, loop_hold, interval_s, now, run);
  // The decision cleared an earlier escalation, so the open task is closed with the same lane,
  // subject and directory it was filed under.
  if (state.escalated && !d.state.escalated) {
    auto closed = fleet_task::close(provider_cap::questions_path(home.path()), kLane, subject(row), row.cwd,
                                    "activity", "pr-nudge");
    if (!closed) std::fprintf(stderr, "pr-nudge: task close refused: %s\n", closed.error().c_str());
  }
  switch (d.rung) {
    case NudgeRung::Wait:
      save_if_changed(home, row, d.state, state);
      return;
    case NudgeRung::Paused:
      record_pause(home, emitter, row, d.state, state, now);
      return;
    case NudgeRung::Escalate:
      escalate(home, emitter, row, d.state);
      return;
    case NudgeRung::Mail:
    case NudgeRung::Resume:
      nudge(home, emitter, row, d.state, state, d.rung, d.status, now, run);
      return;
  }
}

void run_ladder(const paths::AgentsHome& home, const events::EventEmitter& emitter, const std::vector<OpenPrRow>& rows,
                std::int64_t interval_s, const Runner& run) {
  const auto now = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Holds the state file names of this pass's rows; any other .json file in the directory is
  // removed below. An empty row list therefore clears all stored ladders.
  std::set<std::string> keep;
  for (const auto& row : rows) {
    keep.insert(row.session_id + ".json");
    apply(home, emitter, row, load_state(home, row.session_id), merge_order_hold(home, row.node), interval_s, now,
          run);
  }
  std::error_code ec;
  fs::directory_iterator it(home.path() / "pr-nudge", ec), end;
  // Paths are gathered first and removed after the walk, so the directory does not change under
  // the iterator. If the directory cannot be opened, ec is set and nothing is removed.
  std::vector<fs::path> gone;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (text::valid_utf8(name) && name.ends_with(".json") && !keep.count(name))
      gone.push_back(it->path());
  }
  for (const auto& p : gone) fs::remove(p, ec);
}

}  // namespace jiv::pr_nudge::arm
