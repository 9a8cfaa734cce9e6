/*
 * A call for help becomes a decision through plain switches on its class and rung, and
 * route_emitted_distress carries it out. A remedy or a timer ends with a journal row. An
 * escalation looks for a session on the owner ladder, in the evidence or behind the node's claim,
 * wakes it with a text, and turns into a question for the user when none is found. The row is
 * written last, so it can carry what the wake reported, and nothing is kept in memory between
 * calls.
 */
#include "needs/distress/help_router.h"

#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/audit_events.h"
#include "claims/store/lease.h"
#include "fleet/burn_watch/burn_watch.h"
#include "home/paths/paths.h"
#include "loopcheck/reads/bounded_run.h"
#include "registry/row/row_verdict.h"
#include "registry/state/read_only.h"
#include "teams/lead_state/lead_state.h"
#include "teams/owner_ladder/owner_ladder.h"

namespace jiv::help_router {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using distress::HelpClass;

namespace {

// Counted in code points, not bytes, so a cut does not split a UTF-8 character. It bounds fields
// of a row; the texts sent to a session or the user are not cut here.
constexpr std::size_t kFieldChars = 500;
constexpr std::string_view kSender = "jiv/help-router";

// The cast is needed because std::isspace is undefined for a negative char, which a non-ASCII byte
// is where char is signed.
bool space(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }

std::string cut(std::string_view s) { return std::string(text::first_code_points(s, kFieldChars)); }
bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string with_rung(std::string_view before, std::uint64_t rung, std::string_view after) {
  return std::string(before) + std::to_string(rung) + std::string(after);
}

// Having a remedy is what makes a class in-session: route asks here first, so a class listed here
// does not reach its switch.
std::optional<std::string_view> remedy_of(HelpClass c) {
  switch (c) {
    case HelpClass::stale_plan:
      return "run the architect pass in place: /jiv:blueprint rewrite <plan>";
    case HelpClass::missing_prereq:
      return "file it with jiv backlog idea \"<prereq>\" --wave-of <this node> --difficulty <band>, build it first";
    case HelpClass::ci_red:
      return "run /jiv:fix";
    case HelpClass::stuck:
      return "consult one planner subagent";
    default:
      return std::nullopt;
  }
}

// Child commands name the program "jiv"; the one the stop hook's other
// commands run stands in for it.
burn_watch::CommandResult run_jiv(std::vector<std::string> argv, const fs::path& cwd) {
  // argv must hold at least the program name, since its first slot is overwritten. Wakes use this
  // runner too, so mails and questions go through the same program.
  argv[0] = loopcheck::loopcheck_jiv_bin();
  return burn_watch::run_command(argv, cwd);
}

// The holder the evidence names: its first word of at least 8 letters, digits
// and dashes. The word wakes and resumes that session with the agent's own
// text, so it counts only when it names a live registry row.
std::optional<std::string> deadlock_holder(const std::optional<std::string>& evidence) {
  if (!evidence) return std::nullopt;
  std::optional<std::string> word;
  std::string_view rest = *evidence;
  // Only the first fitting word is looked up. In "held by sess-live-12 since noon", "held" and
  // "by" are too short and "sess-live-12" with its 12 characters ends the loop. In "held by
  // sess-live-12, now" the comma disqualifies the word and nothing is found.
  while (!rest.empty() && !word) {
    std::size_t start = 0;
    while (start < rest.size() && space(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !space(rest[end])) ++end;
    std::string_view w = rest.substr(start, end - start);
    // Dropped before the length test, so that the continue cannot meet the same word again and
    // loop forever.
    rest.remove_prefix(end);
    if (w.size() < 8) continue;
    bool holder_like = true;
    for (char ch : w)
      holder_like = holder_like && ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                                    (ch >= '0' && ch <= '9') || ch == '-');
    if (holder_like) word = std::string(w);
  }
  if (!word) return std::nullopt;
  auto reg = registry_read::load(paths::AgentsHome::from_env().registry_json());
  if (!reg) return std::nullopt;
  for (const auto& row : reg->agents) {
    if (row.name != *word && row.harness_session_id != *word) continue;
    // The recorded status and the verdict must both speak for the row. A match that fails does not
    // end the search, so a later row can still count.
    if (lead_state::live_status(row.status) && row_verdict::jiv_verdict(row).kind != row_verdict::Kind::Dead)
      return word;
  }
  return std::nullopt;
}

// The session behind the node's claim: its own, else the one that dispatched it.
std::optional<std::string> claim_holder(const std::optional<std::string>& node) {
  if (!node) return std::nullopt;
  auto [state, record] = claims::status("node:" + *node, std::nullopt);
  if (!record) return std::nullopt;
  // A blank session id counts as none, so the claim falls through to its dispatcher instead of
  // giving an empty address.
  if (record->session_id && !blank(*record->session_id)) return record->session_id;
  auto by = record->metadata.find("dispatched_by_session");
  // is_string has to come first: get_ref throws on a value of another type, and the router must
  // not fail its caller.
  if (by != record->metadata.end() && by->is_string() && !blank(by->get_ref<const std::string&>()))
    return by->get<std::string>();
  return std::nullopt;
}

// Node T1, reason "which api?" and evidence "see log" add " (node T1, reason: which api?)" and a
// second line "evidence: see log". A blank reason or evidence is left out with its label.
std::string wake_text(const Escalate& e, const std::optional<std::string>& node, std::string_view reason,
                      const std::optional<std::string>& evidence) {
  std::string out = "help-router: " + e.text;
  if (node) {
    out += " (node " + *node;
    if (!blank(reason)) out += ", reason: " + std::string(reason);
    out += ")";
  } else if (!blank(reason)) {
    out += " (reason: " + std::string(reason) + ")";
  }
  if (evidence && !blank(*evidence)) out += "\nevidence: " + *evidence;
  return out;
}

}  // namespace

Route route(HelpClass c, std::uint64_t rung) {
  if (auto remedy = remedy_of(c)) {
    // Rungs 0 and 1 give the agent two tries. From rung 2 the same remedy opens the text for a
    // lead, followed by the rung at which it was given up.
    if (rung < 2) return InSession{std::string(*remedy)};
    return Escalate{with_rung(std::string(*remedy) + " The in-session route is spent at rung ", rung, ". A lead decides."),
                    Target::lead};
  }
  switch (c) {
    case HelpClass::held:
      return Escalate{with_rung("A claim on this node is held while the holder is unreachable (help ", rung,
                                "). Mail the holder or release the claim."),
                      Target::holder};
    case HelpClass::wait:
      // The wait grows by 300 seconds a rung and stays at 900 from rung 2 on; this class does not
      // escalate, however often it is raised.
      return Timer{rung == 0 ? 300u : rung == 1 ? 600u : 900u};
    case HelpClass::env_denied:
    case HelpClass::gate_unsatisfiable:
      return Escalate{with_rung("The run hit an environment or gate refusal it cannot clear (help ", rung,
                                "). Evidence carries the receipt. A lead decides."),
                      Target::lead};
    case HelpClass::gate_deadlock:
      return Escalate{with_rung("Two gates wait on each other (help ", rung,
                                "). The evidence names the holder to break the deadlock. The stop allows as Interrupted."),
                      Target::deadlock};
    case HelpClass::question:
      return Escalate{with_rung("A session asks a question (help ", rung,
                                "). Answer by mail or record a ruling with jiv inbox decide. 10 minutes without a read "
                                "climbs the ladder."),
                      Target::question};
    case HelpClass::budget:
      // Rung 0 is the first hit and only waits. Rung 1 is the second, which is why the text speaks
      // of two hits.
      if (rung == 0) return Timer{300};
      return Escalate{with_rung("Budget hit twice (help ", rung,
                                "). The evidence names the cap axis and value. A lead re-scopes or raises it."),
                      Target::lead};
    default:
      return Escalate{with_rung("An unclassified help (help ", rung,
                                "). No route matched. A lead triages it, else it climbs the question ladder."),
                      Target::lead};
  }
}

LadderStep ladder_at(const std::optional<std::string>& node, std::string_view run_id, std::uint32_t position,
                     const fs::path& cwd) {
  // Keeps the cast to owner_ladder::Kind within the three positions. A default LadderStep is a
  // stop, so this return and the one for an unreadable world end the caller's walk.
  if (position > 2) return {};
  auto world = owner_ladder::world(paths::AgentsHome::from_env(), cwd);
  if (!world) return {};
  const owner_ladder::Owner owner = owner_ladder::resolve(
      {node, std::string(run_id), static_cast<owner_ladder::Kind>(position)}, *world);
  // An owner without a session gives no holder. The resolver's rung 3 means that nobody is left;
  // with another rung the caller tries the next position.
  if (owner.session) return {LadderStep::Kind::holder, *owner.session};
  return {owner.rung == 3 ? LadderStep::Kind::stop : LadderStep::Kind::next, {}};
}

void emit_help_route(const fs::path& cwd, std::string_view run_id, const std::optional<std::string>& node,
                     HelpClass help_class, std::string_view reason, std::uint64_t rung, std::string_view route_word,
                     std::string_view to, const RowExtras& extras, std::string_view turn_key) {
  Json data = Json::object();
  data["class"] = std::string(event_rows::help_class_name(help_class));
  data["reason"] = cut(reason);
  data["rung"] = rung;
  data["route"] = std::string(route_word);
  data["to"] = cut(to);
  data["turn"] = cut(turn_key);
  // An unset extra leaves its key out instead of writing null: a timer row has backoff_secs but no
  // delivery, leg or ladder.
  if (extras.delivery) data["delivery"] = *extras.delivery;
  if (extras.leg) data["leg"] = *extras.leg;
  if (extras.backoff_secs) data["backoff_secs"] = *extras.backoff_secs;
  if (extras.ladder) data["ladder"] = *extras.ladder;
  Json row = Json::object();
  row["ts"] = time_text::now_rfc3339_ms();
  row["v"] = 1;
  row["type"] = "help_route";
  row["source"] = "help-router";
  row["run"] = std::string(run_id);
  row["data"] = std::move(data);
  if (node) row["node"] = *node;

  const fs::path events = paths::events_path(cwd);
  if (auto ok = claims::append_event_line(events, row); !ok)
    std::fprintf(stderr, "help-router: route row write failed (non-fatal): %s\n", ok.error().c_str());
  // same_path keeps a journal reached under two names, such as through a symlinked directory, from
  // getting the row twice.
  if (auto global = loopcheck::default_global_events_path(); global && !paths::same_path(*global, events))
    (void)claims::append_event_line(*global, row);
}

std::string unblock_action(std::string_view run_id) {
  return "Clear what holds run " + std::string(run_id) + " (the reason and evidence above), then mail the run to go on";
}

void file_user_question(const fs::path& cwd, std::string_view run_id, const std::optional<std::string>& node,
                        HelpClass help_class, std::string_view reason, const std::optional<std::string>& evidence,
                        std::uint64_t rung, std::uint32_t position, std::string_view turn_key) {
  // Two numbers must not be mixed up: position, how far the ladder was climbed, goes into this
  // text only, while rung, how often the help was raised, goes into the row.
  std::string question = "help-router [" + std::string(event_rows::help_class_name(help_class)) + "]: " +
                         std::string(reason);
  if (evidence && !blank(*evidence)) question += " | evidence: " + *evidence;
  if (node) question += " | node: " + *node;
  question += " | from run " + std::string(run_id) + " at ladder rung " + std::to_string(position);
  // The intake takes a question without a question file only as a pin, one
  // action with no choice: here, clearing what holds the run. The node lets the
  // page, and the intake's duplicate check, name the work it holds.
  std::vector<std::string> argv{"jiv", "inbox", "outstanding", "ask", question, "--ask", unblock_action(run_id)};
  if (node && !blank(*node)) argv.insert(argv.end(), {"--node", *node});
  if (run_jiv(std::move(argv), cwd).status != 0)
    std::fprintf(stderr, "help-router: user-page filing failed (non-fatal) for run %.*s\n",
                 static_cast<int>(run_id.size()), run_id.data());
  emit_help_route(cwd, run_id, node, help_class, reason, rung, "question-page", "user-page", {}, turn_key);
}

void route_emitted_distress(const fs::path& cwd, std::string_view run_id, const std::optional<std::string>& node,
                            HelpClass help_class, std::string_view reason, const std::optional<std::string>& evidence,
                            std::uint64_t rung, std::string_view turn_key) {
  const Route decided = route(help_class, rung);
  if (std::holds_alternative<InSession>(decided)) {
    emit_help_route(cwd, run_id, node, help_class, reason, rung, "in-session", "self", {}, turn_key);
    return;
  }
  if (const auto* timer = std::get_if<Timer>(&decided)) {
    RowExtras extras;
    extras.backoff_secs = timer->backoff_secs;
    emit_help_route(cwd, run_id, node, help_class, reason, rung, "timer", run_id, extras, turn_key);
    return;
  }
  const auto& escalate = std::get<Escalate>(decided);
  std::optional<std::string> holder;
  // 3 is one past the last ladder position. It stands when all three positions say next, and when
  // the evidence or the claim yields no holder.
  std::uint32_t position = 3;
  switch (escalate.target) {
    case Target::lead:
    case Target::question:
      for (std::uint32_t at = 0; at <= 2; ++at) {
        const LadderStep step = ladder_at(node, run_id, at, cwd);
        if (step.kind == LadderStep::Kind::next) continue;
        // Set for a stop as well as for a holder. An owner without a session at 0 and one with a
        // session at 1 give position 1, while a world that cannot be read stops the walk at
        // position 0.
        position = at;
        if (step.kind == LadderStep::Kind::holder) holder = step.holder;
        break;
      }
      break;
    case Target::deadlock:
      holder = deadlock_holder(evidence);
      break;
    case Target::holder:
      holder = claim_holder(node);
      break;
  }
  // A holder from the claim or the evidence did not come from the ladder and is journaled with
  // position 0; one found on the ladder keeps its position.
  if (holder && escalate.target != Target::lead && escalate.target != Target::question) position = 0;
  if (!holder) {
    file_user_question(cwd, run_id, node, help_class, reason, evidence, rung, position, turn_key);
    return;
  }
  // The holder is not known to be mid-turn: a mail the bus only queued is
  // followed by a resume.
  constexpr bool kBusy = false;
  const burn_watch::Wake wake =
      burn_watch::wake_with_text(*holder, wake_text(escalate, node, reason, evidence), kBusy, kSender, run_jiv);
  RowExtras extras;
  // A mail that was only queued still counts as handed when the resume after it works; leg then
  // says "resume".
  extras.delivery = wake.delivered ? "handed" : "queued";
  extras.leg = wake.leg;
  extras.ladder = position;
  emit_help_route(cwd, run_id, node, help_class, reason, rung, "off-session", *holder, extras, turn_key);
}

}  // namespace jiv::help_router
