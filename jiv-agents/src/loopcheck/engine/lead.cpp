// The lead session's stop decision: a ladder of its own over the lead manifest,
// its fire history in the project journal and the org board, whose rows, unread
// sources and open questions decide the fires after it is read.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/org/org_board.h"
#include "drivers/claude/claude_drive.h"
#include "home/paths/paths.h"
#include "lead/verdict/hook_beat.h"
#include "lead/termination/lead_termination.h"
#include "lead/termination/capacity_gate.h"
#include "loopcheck/engine/lead_board.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/stale_doc_gate.h"
#include "loopcheck/reads/read_bounds.h"
#include "loops/cancel/cancel_sentinel.h"
#include "loops/lead/escalate.h"
#include "loops/lead/lead_fire_history.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loopcheck {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using R = TerminationReason;

namespace {

// Sixteen seconds, handed to read_bounds at the start of lead_decide, before the manifest or
// anything else is read.
constexpr std::uint64_t kLeadMarginMs = 16000;

// State of one fire, shared by the gates below. It keeps a reference to the arguments, so it must
// not outlive them. Both functions that build it use positional braces and leave project and
// global empty to fill in afterwards, so a change in member order has to be matched in both
// places.
struct Lead {
  const args::LoopCheckArgs& a;
  lead_termination::LeadManifest m;
  fs::path project, global;
  std::string key;
  loop_lead::LeadFireHistory h;
  Json term = Json::object();

  // Ends the session's loop with an "allow" record, exit code 0 and a termination event in both
  // journals. The actionable and fires numbers reach only the printed record, not the event.
  // readings matter only for Budget and NoProgress, the two reasons that escalate.
  std::pair<int, std::string> terminate(R reason, std::string message, std::int64_t actionable, std::uint64_t fires,
                                        const std::vector<std::string>& readings = {}) const {
    // The escalation's answer is appended before the event is built, so the journal and the
    // printed record carry the same text. NoWork and Interrupted skip this and spawn no
    // escalation.
    if (reason == R::Budget || reason == R::NoProgress)
      message += "; " + loop_lead::escalate_stalled(a.jiv_bin, a.cwd, readings, run_outcome::name_of(reason), m.scope);
    Json d = Json::object();
    d["session_id"] = key;
    d["driver"] = "lead";
    d["reason"] = std::string(run_outcome::name_of(reason));
    d["message"] = message;
    fire_history::emit_to_both(project, global, "termination", d);
    return {0, lead_termination::lead_output("allow", reason, message, actionable, fires)};
  }

  // Keeps the lead working, unless this block is the one that spends its fires
  // or makes the third in a row with nothing cleared.
  std::pair<int, std::string> block(const std::string& reading, const std::string& message,
                                    std::int64_t actionable, std::uint64_t streak) const {
    // With a ceiling of 10, nine earlier fires make this the tenth, and 9 + 1 >= 10 ends the loop.
    // lead_decide has already made the same check before it blocks, but lead_board_gates has not,
    // so it is needed here too. It comes before the streak check, so Budget is the reason given
    // when both limits are met.
    const std::uint64_t ceiling = m.budget_max_iterations;
    if (h.fires + 1 >= ceiling)
      return terminate(R::Budget,
                       std::to_string(h.fires + 1) + " fires reached the manifest ceiling of " +
                           std::to_string(ceiling) + "; " + message,
                       0, streak, {reading});
    // A streak of 0 or 1 still blocks and is reported as 1 or 2. A streak of 2 makes this the
    // third fire, and 3 > 2 ends in NoProgress.
    if (streak + 1 > 2)
      return terminate(R::NoProgress, std::to_string(streak + 1) + " fires with nothing cleared; " + message, 0,
                       streak + 1, {reading});
    // The term is added to the quiet body here, so lead_decide must fill it in before its first
    // call to block. A fire that came through lead_board_gates without a term journals an empty
    // object.
    Json d = lead_termination::lead_quiet_body(key, actionable);
    d["term"] = term;
    fire_history::emit_to_both(project, global, "lead_loop_check", d);
    return {0, lead_termination::lead_output("block", std::nullopt, message, actionable, streak + 1)};
  }

  // Rows come first: unread questions, the lead's own question and unread sources are looked at
  // only when no row is left. Each path returns exit code 0, and the decision is carried in the
  // record.
  std::pair<int, std::string> board_gates(const lead_termination::OrgBoard& board) const {
    const std::uint64_t ceiling = m.budget_max_iterations;
    const std::uint64_t streak = h.fires_since_progress;
    const auto n = static_cast<std::int64_t>(board.rows.size());
    if (n > 0) {
      // A row cleared since the last fire is progress, whatever is left.
      const bool cleared = loop_lead::lead_cleared_a_row(h.actionable_ids, board.rows);
      // With last ids n-0 and n-1, a streak of 1 and only n-1 left, n-0 was cleared, so s becomes
      // 0 and the block reports 1 fire rather than 2.
      const std::uint64_t s = cleared ? 0 : streak;
      const std::string message = std::to_string(n) + " rows still actionable";
      // The bounds are tested before the capacity gate, so a lead that has run out of fires or
      // progress ends here without the gate being asked. It passes s, not streak, so a cleared row
      // also lifts the no-progress bound.
      if (auto breach = lead_termination::bound_breached(h.fires, s, ceiling, message))
        return terminate(breach->reason, breach->message, n, breach->fires,
                         board.rows.empty() ? std::vector<std::string>{lead_escalation::reading_board_unreadable()}
                                            : board.rows);
      // No verdict means that capacity does not change the answer, as when spawns are admitted,
      // and the fire goes on to the plain block below.
      const lead_termination::CapacityRows rows{board.rows, board.target_rows, board.not_read, board.actionable};
      if (auto verdict = lead_termination::capacity_gate(rows, a.jiv_bin, a.cwd, key, s)) {
        // Some rows can be worked without a spawn. The gate has already built the event body,
        // message and fire count, so they are used as they are; five rows with three waiting on
        // dispatch leave two to work now.
        if (auto* now = std::get_if<lead_termination::ActionableNow>(&*verdict)) {
          fire_history::emit_to_both(project, global, "lead_loop_check", now->body);
          return {0, lead_termination::lead_output("block", std::nullopt, now->message, now->actionable, now->fires)};
        }
        // Going through block keeps the ceiling and the streak limit in force, so waiting on an
        // unread source cannot hold the lead for good.
        if (auto* waiting = std::get_if<lead_termination::WaitingUnread>(&*verdict))
          return block("reading:sources-unreadable", waiting->message, waiting->actionable, s);
        // Saturated is the one alternative expected here. If the variant gains another, std::get
        // throws unless a branch for it is added above.
        const auto& saturated = std::get<lead_termination::Saturated>(*verdict);
        return terminate(R::NoWork, saturated.message, static_cast<std::int64_t>(saturated.blocked), saturated.fires);
      }
      // The ids are journaled along with the count, because the count alone would hide one row
      // being cleared while another arrived.
      Json d = Json::object();
      d["session_id"] = key;
      d["actionable"] = n;
      d["actionable_ids"] = board.rows;
      d["cleared"] = cleared;
      fire_history::emit_to_both(project, global, "lead_loop_check", d);
      return {0, lead_termination::lead_output("block", std::nullopt, org_board_block_message(board), n, s + 1)};
    }
    // Checked before the lead's own question, because a list of question sessions that could not
    // be read proves nothing by being empty.
    if (board.questions_unreadable)
      return block("reading:questions-unreadable",
                   "board clean but outstanding operator questions are unreadable; blocking completion", 0, streak);
    // Only this fire's key counts. A question raised by another session does not let this lead
    // stop.
    if (std::find(board.question_sessions.begin(), board.question_sessions.end(), key) !=
        board.question_sessions.end())
      return terminate(R::NoWork,
                       "waiting on the user: an operator question this lead raised is open; the answer wakes the lead",
                       0, streak);
    // Nothing is known to be left, but an unread source may hide a row, so the lead is held.
    // Entries in not_read alone do not block; they are only named in the closing message.
    if (board.any_unreadable)
      return block("reading:sources-unreadable", "board quiet but some sources are unreadable; blocking completion", 0,
                   streak);
    return terminate(R::NoWork, "board clean; exiting NoWork" + lead_termination::not_read_receipt(board.not_read), 0,
                     streak);
  }
};

}  // namespace

// Runs the gates in order, and the first one that decides returns. The board is read last, so the
// earlier gates answer without it. Exit code 2 is used only when the board cannot be read; the
// other returns carry 0.
std::pair<int, std::string> lead_decide(const args::LoopCheckArgs& a) {
  // Declared before anything is emitted, so it spans each return of the fire.
  fire_history::FireEvents held;
  read_bounds::set_margin(kLeadMarginMs);
  // Reads at most 16 MiB. A manifest that is missing, unreadable or not valid UTF-8 lets the
  // session exit, with nothing journaled, since there is no key to journal it under.
  auto text = safe_read::read_regular(a.state, std::size_t{16} << 20);
  if (!text || !text::valid_utf8(*text))
    return {0, lead_termination::lead_output("allow", std::nullopt, "no lead manifest; allowing exit", 0, 0)};
  auto m = lead_termination::parse_lead_manifest(*text);
  if (!m) {
    std::fprintf(stderr, "loop-check: corrupt lead manifest (no frontmatter)\n");
    return {0, lead_termination::lead_output("allow", std::nullopt, "corrupt lead manifest; allowing exit", 0, 0)};
  }
  // m is moved from here and must not be used again; later code reads l.m. The empty braces stand
  // for project, global, key and history, which are filled in below before a gate needs them.
  Lead l{a, std::move(*m), {}, {}, {}, {}};
  l.project = a.events ? *a.events : paths::events_path(a.cwd);
  l.global = a.global_events ? *a.global_events : l.project;
  auto walk_key = env::var("JIV_LEAD_WALK_SESSION_KEY");
  // An override made only of blanks counts as unset and the manifest's id is used. The key selects
  // the fire history, labels the events and is matched against open questions, so it must be
  // settled before all three.
  l.key = walk_key && !text::trim(*walk_key).empty() ? std::string(text::trim(*walk_key)) : l.m.jiv_id;

  // Cancel.
  std::optional<std::string> created = l.m.created_at.empty() ? std::nullopt : std::optional(l.m.created_at);
  // Runs before the history is loaded, so a cancel is answered whatever the earlier fires say, and
  // it reports 0 fires.
  if (auto hit = cancel_sentinel::check_cancel_sentinel(a.cwd, a.state, created, "lead"))
    return l.terminate(R::Interrupted, "cancel sentinel present" + hit->attribution(), 0, 0);

  l.h = loop_lead::lead_fire_history(l.project, l.key);
  // The manifest names no holder session, so the beat is looked up by its scope.
  (void)lead_history::hook_beat(
      l.project, a.cwd, l.m.scope, l.key, std::nullopt,
      {l.h.fires, l.h.fires_since_progress, static_cast<std::uint64_t>(l.h.actionable_ids.size()), l.h.last_undelivered},
      time_text::now_unix_ms());

  // Already terminal since this manifest was armed.
  if (l.h.last_termination) {
    // Only a termination strictly later than the manifest's creation counts. Armed at 10:00 and
    // ended at 10:05, the lead may leave at once; armed again at 10:10, it goes on. If either time
    // does not parse, the fire also goes on. This sits before the ceiling so that a finished lead
    // is not terminated a second time.
    const auto& [ended_at, ended_for] = *l.h.last_termination;
    auto armed = time_text::parse_rfc3339(l.m.created_at);
    auto ended = time_text::parse_rfc3339(ended_at);
    if (armed && ended && *ended > *armed)
      return {0, lead_termination::lead_output(
                     "allow", std::nullopt,
                     "lead already terminal (" + ended_for + " at " + ended_at + "); re-arm with jiv agents org init",
                     0, l.h.fires)};
  }

  // Fire ceiling.
  const std::uint64_t ceiling = l.m.budget_max_iterations;
  // Tested before the board is read, so the detail can only repeat the undelivered count kept in
  // the history, if there is one.
  if (l.h.fires + 1 >= ceiling) {
    std::string detail = l.h.last_undelivered
                             ? std::to_string(*l.h.last_undelivered) + " scope nodes still undelivered"
                             : std::string("the board was not read");
    return l.terminate(R::Budget,
                       std::to_string(l.h.fires + 1) + " fires reached the manifest ceiling of " +
                           std::to_string(ceiling) + "; " + detail,
                       0, l.h.fires_since_progress);
  }

  // The term: a compaction term is counted on the lead's own transcript.
  std::optional<fs::path> lead_transcript;
  const std::string_view term_spec = text::trim(l.m.term);
  // The transcript is looked up only for a spec such as "compactions:3" with a harness session id
  // in the manifest. Otherwise the reading gets no transcript.
  if (term_spec.size() >= 12 && term_spec.rfind("compactions:", 0) == 0 && !l.m.harness_session_id.empty())
    lead_transcript = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), l.m.harness_session_id);
  const auto term = lead_term::reading(l.m, time_text::now_unix_ms(), lead_transcript);
  // Filled in before the stand-down gate, the first that can call block, so that each block event
  // from here on shows the term.
  l.term["spec"] = term.spec;
  l.term["declared"] = term.declared;
  l.term["state"] = std::string(term.state_word());

  // Stand-down.
  if (auto stand_down = lead_termination::stand_down_gate(l.m, a.transcript, a.cwd))
    return l.block(stand_down->reading, stand_down->message, 0, l.h.fires_since_progress);

  // Term.
  const std::string hint = "Hand off: jiv agents spawn --promote " + (l.m.scope.empty() ? "<scope>" : l.m.scope) +
                           " --hand-off. Or extend with a written reason: jiv agents org term <spec> --reason "
                           "\"...\".";
  // A reached term blocks rather than terminates, so the lead stays to hand off or extend. It
  // still counts toward the streak: with two fires already lacking progress, this one ends in
  // NoProgress and escalates.
  if (term.state == lead_term::TermReading::State::reached)
    return l.block(
        lead_escalation::reading_term_reached(),
        "lead term reached (" + term.spec + (term.declared ? "" : ", default") + "; " + term.detail + " used). " + hint,
        0, l.h.fires_since_progress);
  if (term.state == lead_term::TermReading::State::unreadable)
    return l.block(lead_escalation::reading_term_unreadable(),
                   "lead term unreadable (" + term.spec + "): " + term.detail + ". " + hint, 0,
                   l.h.fires_since_progress);

  // Stale team doc.
  if (auto stale = lead_decide::stale_team_doc_gate(l.m, a.transcript, a.cwd, a.jiv_bin,
                                                    time_text::now_unix_ms() / 1000))
    return l.block(stale->first, stale->second, 0, l.h.fires_since_progress);

  // Board.
  auto board = lead_termination::read_org_board(a.jiv_bin, a.cwd, a.state);
  // The bounds come first, so a board that stays unreadable cannot hold the lead without end.
  // Otherwise the fire journals the error itself, without going through block, and returns code 2
  // to set it apart from a decision made on a board.
  if (!board) {
    std::string message = "lead board unreadable: " + board.error().text;
    if (auto breach = lead_termination::bound_breached(l.h.fires, l.h.fires_since_progress, ceiling, message))
      return l.terminate(breach->reason, breach->message, 0, breach->fires,
                         {lead_escalation::reading_board_unreadable()});
    Json d = Json::object();
    d["session_id"] = l.key;
    d["board_error"] = board.error().text;
    fire_history::emit_to_both(l.project, l.global, "lead_loop_check", d);
    return {2, lead_termination::lead_output("block", std::nullopt, message, 0, l.h.fires_since_progress + 1)};
  }
  return l.board_gates(*board);
}

std::string org_board_block_message(const lead_termination::OrgBoard& board) {
  return std::to_string(board.rows.size()) + " actionable; next: " + board.first_row.value_or("an actionable queue") +
         lead_termination::not_read_receipt(board.not_read);
}

std::pair<int, std::string> lead_board_gates(const args::LoopCheckArgs& a, const LeadFire& fire,
                                             const lead_termination::OrgBoard& board) {
  // Starts at the board gates, so cancel, earlier termination, term and stale-doc checks are not
  // made here. The manifest, history and term are copied, which leaves the caller's fire
  // unchanged.
  Lead l{a, fire.manifest, {}, {}, fire.key, fire.history, fire.term ? *fire.term : Json::object()};
  l.project = a.events ? *a.events : paths::events_path(a.cwd);
  l.global = a.global_events ? *a.global_events : l.project;
  return l.board_gates(board);
}

}  // namespace jiv::loopcheck
