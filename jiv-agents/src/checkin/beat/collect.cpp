/*
 * Builds the readings of one check-in beat by walking the fixed name list and sending each name to
 * its reader through one chain of branches. A reader hands back either a JSON value or an error
 * text, and both go under the reading's name, so a failing reader costs only its own entry. The
 * costly inputs (transcript, its line pass, top payload, scope node ids) sit in local optionals
 * that the first reader to ask fills and later readers share. The remaining code cuts the user's
 * notes out of a hand-off document, scanning it line by line from the opening marker to whatever
 * ends the block.
 */
#include "checkin/beat/collect.h"

#include <functional>
#include <utility>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "checkin/beat/steps.h"
#include "checkin/beat/fold_fetch.h"
#include "checkin/beat/fleet_readings.h"
#include "checkin/beat/prompt_parked_reading.h"
#include "checkin/beat/scope_readings.h"
#include "checkin/beat/transcript_pass.h"
#include "checkin/readers/blueprint.h"
#include "checkin/readers/last_report.h"
#include "checkin/readers/machine.h"
#include "checkin/readers/overdue_watches.h"
#include "checkin/readers/peer_blocked.h"
#include "checkin/readers/posture.h"
#include "checkin/readers/repeated_asks.h"
#include "checkin/readers/subagents_reading.h"
#include "checkin/readers/wake_meter.h"
#include "checkin/readers/pushback.h"
#include "checkin/readers/questions.h"
#include "checkin/readers/workers.h"
#include "checkin/records/handoff.h"
#include "checkin/records/own_transcript.h"
#include "claims/store/claims.h"
#include "claims/store/holder_identity.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_limits.h"
#include "config/agents_config/agents_settings.h"
#include "fleet/capacity/capacity.h"
#include "fleet/capacity/machine_watch.h"
#include "fleet/top/top.h"
#include "harness/skill_drift/skill_drift.h"
#include "home/paths/paths.h"
#include "intel/meters/correction_meter.h"
#include "intel/meters/refusal_rate.h"
#include "merge/main_ci/main_ci.h"
#include "os/safe_read/safe_read.h"
#include "spawn/gate/share_reading.h"
#include "telemetry/otel_read/otel_read.h"

namespace jiv::lead_checkin {

namespace {

// The placeholder the hand-off template writes into an empty user block.
constexpr std::string_view kUserPlaceholder = "_(write here; the machine reads this every refresh and never edits it)_";

// Machine-written section headings: reaching one inside the user block ends it
// even without its closing marker.
constexpr std::string_view kSectionHeadings[] = {
    "## Merge order and why (",
    "## Open decisions awaiting the operator (",
    "## Gaps and open thinking (",
    "## Workarounds in force (",
    "## User notes (",
};

// The refusal meter reads this many of the transcript's latest tool results.
constexpr std::size_t kRefusalWindow = 200;

// Works on whole code points, not bytes, so a multi-byte space is dropped complete and other
// characters are copied with all their bytes. The loop ends only because each decoded length is at
// least one.
std::string without_white_space(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    if (!text::is_unicode_space(cp.cp)) out.append(s.substr(i, cp.len));
    i += cp.len;
  }
  return out;
}

// Any other marker of the document's machine-written sections: "<!-- jiv:NAME -->".
bool is_section_marker(std::string_view line) {
  constexpr std::string_view kOpen = "<!-- jiv:", kClose = " -->";
  if (line.rfind(kOpen, 0) != 0) return false;
  line = text::trim(line, text::Blanks::Unicode);  // the start is no blank: only the end is cut
  // The opening takes 9 characters and the closing 4, so 13 is the shortest line holding both
  // without overlap. Without this test the name's length below could wrap around. "<!-- jiv: -->"
  // is exactly 13 long, passes here and is turned down next for its empty name.
  if (line.size() < 13 || line.substr(line.size() - kClose.size()) != kClose) return false;
  std::string_view name = line.substr(kOpen.size(), line.size() - kOpen.size() - kClose.size());
  if (name.empty()) return false;
  // Plain ASCII ranges keep the answer independent of the locale. A space inside the name, as in
  // "<!-- jiv:a b -->", makes the line ordinary text.
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}

// The three tests differ in strictness: the closing marker counts anywhere in the line, a section
// marker must be the whole line apart from trailing blanks, and a heading need only be the line's
// start because the text after its parenthesis varies. The caller drops the ending line entirely,
// so words in front of a closing marker are lost too.
bool ends_block(std::string_view line) {
  if (line.find("<!-- /jiv:user -->") != std::string_view::npos) return true;
  if (is_section_marker(line)) return true;
  for (auto heading : kSectionHeadings)
    if (line.rfind(heading, 0) == 0) return true;
  return false;
}

// A missing document and an unreadable one give different failure texts; the second names the
// path. The parsing is left to user_notes_of_text, which needs no file and can be tested on plain
// strings.
ValueOrError user_notes(const Ctx& ctx) {
  auto doc = team_handoff_doc(ctx.handoffs_dir, ctx.scope);
  if (!doc) return doc.error();
  auto text = safe_read::read_regular(*doc, safe_read::kStateDocCap);
  if (!text) return doc->string() + ": unreadable: " + text.error().reason;
  return user_notes_of_text(*text);
}

ValueOrError telemetry(const Ctx& ctx) {
  auto health = otel_read::health_at(paths::AgentsHome::from_env().path(),
                                     agents_config::telemetry_claude_otel(ctx.cwd), time_text::now());
  if (!health) return health.error().message();
  return std::move(*health);
}

using TopPayload = Result<Json, std::string>;
using ScopeNodes = Result<lead_answers::NodeIds, std::string>;

// The payload is shared with the quiet reading, so it is taken by const reference and its stored
// error is copied out, not moved.
ValueOrError workers_reading(const TopPayload& payload) {
  if (!payload) return payload.error();
  return lead_answers::workers_summary(*payload);
}

ValueOrError answered_reading(const Ctx& ctx, const ScopeNodes& nodes) {
  if (!nodes) return nodes.error();
  return lead_answers::answered_reading(ctx.cwd, *nodes);
}

ValueOrError quiet_reading(const TopPayload& payload, const ScopeNodes& nodes) {
  // The node error is reported only when the payload is good. Past this line, missing nodes imply
  // a failed payload, so the empty id set below is only ever passed together with a null payload.
  if (payload && !nodes) return nodes.error();
  return lead_answers::quiet_reading(payload ? &*payload : nullptr, nodes ? *nodes : lead_answers::NodeIds{},
                                     lead_answers::peek_last_report);
}

// A transcript that could not be found or read is a failure, while one that cannot be measured is
// a successful reading carrying its reason. Both must be ruled out before the std::get below,
// which throws if the variant holds another alternative.
ValueOrError refusal_rate_reading(const TranscriptOutcome& transcript, std::optional<refusal_rate::Scan>& scanned) {
  if (auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (auto* u = std::get_if<TranscriptUnmeasured>(&transcript)) return unmeasured_value(u->reason);
  const auto& found = std::get<OwnTranscript>(transcript);
  if (found.harness == "opencode")
    return unmeasured_value("the opencode render carries no tool results a refusal rate can read");
  const bool discounted = machine_watch::brake_holds().has_value();
  // The shared pass has usually done the scanning already; the raw text is scanned only when it
  // left no result. Both routes take the same window and the same discount flag, so they must be
  // changed together.
  if (scanned) return scanned->rate(kRefusalWindow, discounted);
  return refusal_rate::rate_from_text(found.harness, found.text, kRefusalWindow, discounted);
}

// The previous beat's time in epoch seconds, as the wake meter counts from it.
std::optional<double> since_of(const std::optional<std::string>& previous) {
  // No previous beat and an unreadable time both come out as nullopt. A caller that must tell them
  // apart has to parse the text itself, as wake_meter_reading does. For "2026-01-01T00:00:00Z" the
  // result is 1767225600.
  if (!previous) return std::nullopt;
  auto t = time_text::parse_rfc3339(*previous);
  if (!t) return std::nullopt;
  return std::chrono::duration<double>(t->time_since_epoch()).count();
}

ValueOrError wake_meter_reading(const std::optional<std::string>& previous, const TranscriptOutcome& transcript,
                                const std::optional<wake_meter::Scan>& scanned) {
  // This comes before the transcript checks and before the scan is used, because the shared pass
  // was given since_of(previous), which turns an unreadable time into "no previous beat". Without
  // the test, such a count would be reported as if it were valid.
  if (previous && !time_text::parse_rfc3339(*previous))
    return "previous beat ts unreadable: " + text::debug_quoted(*previous) + " is not an RFC 3339 time";
  if (auto* failure = std::get_if<std::string>(&transcript)) return *failure;
  if (auto* u = std::get_if<TranscriptUnmeasured>(&transcript)) return unmeasured_value(u->reason);
  if (scanned) return scanned->value();
  const auto& found = std::get<OwnTranscript>(transcript);
  return wake_meter::wake_meter_text(found.harness, found.text, since_of(previous));
}

// The inputs of the blueprint reading, each gathered as its own rule says.
ValueOrError blueprint_reading(const Ctx& ctx, const Beat& beat) {
  using lead_checkin_blueprint::Inputs;
  // One identity serves both the share lookup and the inputs below, so they speak of the same
  // session.
  const auto identity = claims::resolve_identity();
  const auto home = paths::AgentsHome::from_env();
  Result<std::vector<std::string>, std::string> holders = Err(std::string());
  if (auto claims = claims::list("node:", std::nullopt, false)) {
    std::vector<std::string> names;
    // One entry is kept per claim, without removing duplicates: a holder with three node claims
    // appears three times.
    for (const auto& c : *claims) names.push_back(c.holder);
    holders = std::move(names);
  } else {
    holders = Err(std::move(claims).error());
  }
  // The share starts out as an error and is replaced only if the registry lookup yields a number,
  // so a failed lookup reaches the blueprint reader as an error, not as zero.
  Result<std::uint32_t, std::string> share = Err(std::string("lead share unreadable"));
  const auto cap = capacity::effective(home.path(), agents_config::max_live(ctx.cwd));
  if (auto r = spawn_gate_lanes::share_reading(home.registry_json(), cap.max_live, identity.session_id); r.share)
    share = Result<std::uint32_t, std::string>(*r.share);
  // The default stands when the setting is absent and also when it is present but not a string.
  std::string floor = "high";
  if (auto v = agents_config::config_lookup(ctx.cwd, {"dispatch", "blueprint_floor"}); v && v->as_string())
    floor = *v->as_string();
  // The fields are filled by position, so this order must follow the declaration of Inputs. The
  // holders, share and floor are moved from here and must not be used afterwards. Failed inputs
  // are passed on as they are; the reader decides which of them matter.
  Inputs in{beat.board,
            board_queue,
            ctx.cwd,
            identity.session_id,
            std::move(holders),
            std::move(share),
            std::move(floor),
            lead_checkin_blueprint::other_owned_scopes(beat.fold, ctx.scope)};
  return lead_checkin_blueprint::r_blueprint(in);
}

// Adapts a reader whose success type is not yet the common one; the type must convert to the value
// side of ValueOrError. It takes the result by value so that both sides can be moved out.
template <class T>
ValueOrError filed(Result<T, std::string> r) {
  if (!r) return std::move(r).error();
  return std::move(*r);
}

}  // namespace

bool is_user_placeholder(std::string_view notes) {
  // The stripped placeholder is computed once, on the first call, and kept. Since both sides lose
  // their spaces and line breaks, a placeholder that an editor rewrapped or indented still
  // matches, while one with a word added does not.
  static const std::string placeholder = without_white_space(kUserPlaceholder);
  return !notes.empty() && without_white_space(notes) == placeholder;
}

ValueOrError user_notes_of_text(std::string_view text) {
  bool open = false;
  std::string notes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Only a carriage return that belongs to a line break is cut. On a last line without a line
    // feed it stays part of the text.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!open) {
      // The opening line contributes nothing, even if it has text around the marker. For "x <!--
      // jiv:user --> y" both x and y are dropped and the notes begin on the next line.
      open = line.find("<!-- jiv:user -->") != std::string_view::npos;
      continue;
    }
    if (ends_block(line)) break;
    notes.append(line);
    // A last line without a break gets one here, so "no break" at the end of the text comes out as
    // "no break\n".
    notes += '\n';
  }
  // The flag is never cleared once set, so it is false here only if no opening marker was found.
  // An opened but empty block goes on and yields an empty string, not null.
  if (!open) return std::string("user block marker missing or doc unreadable");
  if (is_user_placeholder(notes)) return Json(nullptr);
  return Json(std::move(notes));
}

std::vector<Reading> collect_readings(const Ctx& ctx, const Beat& beat, const std::optional<std::string>& previous) {
  std::vector<Reading> readings;
  readings.reserve(kReadingNames.size());
  // Several readings measure the lead's own transcript: it is found and read
  // once, and those that take it line by line take it in one pass.
  std::optional<TranscriptOutcome> transcript;
  // The returned reference points into the optional above, which is filled once and not
  // reassigned, so it holds for the whole call. A failed outcome is kept as well and is not
  // retried.
  auto own = [&]() -> const TranscriptOutcome& {
    if (!transcript) transcript = own_transcript();
    return *transcript;
  };
  std::optional<TranscriptPass> lines;
  // Calls own() itself, so the two may be evaluated in either order when both are arguments of one
  // reader.
  auto pass = [&]() -> TranscriptPass& {
    if (!lines) lines = pass_over(own(), since_of(previous));
    return *lines;
  };
  // The workers readings share one top payload, the answered and quiet ones the scope's node ids.
  std::optional<TopPayload> top;
  auto payload = [&]() -> const TopPayload& {
    // An error is stored like a success, so the workers and quiet readings judge the same
    // snapshot.
    if (!top) top = agents_top::payload(true, false);
    return *top;
  };
  std::optional<ScopeNodes> scope_nodes;
  auto nodes = [&]() -> const ScopeNodes& {
    // Rows already loaded for the beat are preferred; the graph at ctx.graph is consulted only
    // without them.
    if (!scope_nodes)
      scope_nodes = beat.graph_rows ? lead_answers::scope_node_ids_in(*beat.graph_rows, ctx.cwd, ctx.scope, ctx.level)
                                    : lead_answers::scope_node_ids(ctx.graph, ctx.cwd, ctx.scope, ctx.level);
    return *scope_nodes;
  };
  // The loop runs over the names, not over the readers, which fixes the order and the count. A
  // name added to the array without a branch here still gets its entry, with the not-built text as
  // its failure.
  for (std::string_view name : kReadingNames) {
    // Readers that take a scan by pointer get null when the pass produced none for them, and have
    // the transcript outcome beside it.
    ValueOrError result;
    if (name == "user_notes")
      result = user_notes(ctx);
    else if (name == "telemetry")
      result = telemetry(ctx);
    else if (name == "refusal_rate")
      result = refusal_rate_reading(own(), pass().refusal_rate);
    else if (name == "wake_meter")
      result = wake_meter_reading(previous, own(), pass().wake_meter);
    else if (name == "correction_meter")
      result = correction_meter::r_correction_meter_of(own());
    else if (name == "workers")
      result = workers_reading(payload());
    else if (name == "answered")
      result = answered_reading(ctx, nodes());
    else if (name == "quiet_workers")
      result = quiet_reading(payload(), nodes());
    else if (name == "pushback")
      result = lead_pushback::reading();
    else if (name == "held")
      result = lead_answers::held_reading(ctx.scope);
    else if (name == "blueprint")
      result = blueprint_reading(ctx, beat);
    else if (name == "peer_blocked")
      result = peer_blocked::reading();
    else if (name == "machine")
      result = lead_checkin_machine::newest_reading(ctx.events_paths);
    else if (name == "watch_expiry")
      result = filed(lead_answers::overdue_watches_reading());
    else if (name == "posture")
      result = posture::reading();
    else if (name == "subagents")
      result = lead_answers::r_subagents_of(own(), pass().subagents ? &*pass().subagents : nullptr);
    else if (name == "repeated_asks")
      result = repeated_asks::reading_of(own(), pass().repeated_asks ? &*pass().repeated_asks : nullptr);
    else if (name == "skill_drift")
      result = skill_drift::reading_of(own(), pass().skill_drift ? &*pass().skill_drift : nullptr);
    else if (name == "main_ci")
      result = main_ci::r_main_ci();
    else if (name == "board")
      result = r_board(beat, gh_open_prs);
    else if (name == "blocked_child")
      result = r_blocked_child(beat);
    else if (name == "org")
      result = r_org(beat);
    else if (name == "escalations")
      result = r_escalations(beat);
    else if (name == "territory")
      result = r_territory(ctx);
    else if (name == "self_hold")
      result = r_self_hold();
    else if (name == "capacity")
      result = r_capacity(jiv_verb);
    else if (name == "team")
      result = r_team(jiv_verb, paths::AgentsHome::from_env().registry_json());
    else if (name == "drain")
      result = r_drain(jiv_verb, ctx.scope);
    else if (name == "state_root_drift")
      result = r_state_root_drift();
    else if (name == "control_plane")
      result = r_control_plane(ctx.cwd);
    else if (name == "parked")
      result = r_parked(ctx.cwd);
    else if (name == "prompt_parked")
      result = prompt_parked::reading(paths::AgentsHome::from_env().path());
    else
      result = std::string(kReaderNotBuilt);
    push_reading(readings, name, std::move(result));
  }
  return readings;
}

}  // namespace jiv::lead_checkin
