// The return lane: after a lane's cap has passed, one canary session is
// resumed and judged from a later snapshot; only a survivor opens the ladder,
// which announces the return, waits out the operator's veto window and then
// resumes one session per pass.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_settings.h"
#include "daemon/provider_cap/lanes.h"
#include "evidence/scrape/scrape.h"
#include "feed/operator_notice/operator_notice.h"
#include "journal/event_store/journal_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::provider_cap::lanes {

namespace {

constexpr const char* kPointer = "jiv agents provider-cap status";
// Ten minutes, counted from the announcement and stored as veto_until, so later passes compare
// against a fixed time.
constexpr std::int64_t kVetoSecs = 600;
// A shorter grace resumes a canary into a cap the provider has not lifted yet.
constexpr std::int64_t kLeastGraceSecs = 120;

// The result is dropped on purpose: the verdict is already in the return state, and a notice that
// cannot be sent must not change the outcome of the pass.
void notify(const std::string& title, const std::string& body) {
  (void)operator_notice::notify_operator_with(scrape::jiv_bin(), title, body, std::string(kPointer));
}

// A member of `state` read as a signed 64-bit integer (floats and larger numbers are none).
std::optional<std::int64_t> i64_of(const Json& state, const char* key) {
  if (!state.is_object()) return std::nullopt;
  return json_text::i64_member(state, key);
}

// Collects the members that have a confirmed successor, from the journal files of this lane in the
// directory and not just the newest. return_candidates leaves them out, since resuming one would
// put two sessions on the same work.
std::set<std::string> moved_members(const fs::path& agents_home, const CapLane& lane) {
  std::set<std::string> names;
  // The dash ends the token, so that "anthropic_work-" does not match a file of the lane
  // "anthropic_work2".
  const std::string prefix = lane_file_token(lane.lane) + "-";
  std::error_code ec;
  // A directory that does not exist sets ec, so the loop is not entered and nobody counts as
  // moved.
  fs::directory_iterator it(agents_home / "provider-cap", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string file = text::utf8_lossy(it->path().filename().string());
    if (!file.starts_with(prefix) || !file.ends_with(".jsonl")) continue;
    // The store's rows of the journal and the lines it has not imported yet:
    // lane journals are plain appended files, so most of them are the latter.
    auto text = event_store::journal_text_checked(it->path(), event_store::EventQuery{});
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      // Without this case a last line that has no newline would be read again and again: npos + 1
      // wraps to 0, and rest would stay as it is.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto doc = json_text::parse(line);
      if (!doc || !doc->is_object()) continue;
      const auto step = doc->find("step");
      const auto member = doc->find("member");
      if (step != doc->end() && *step == "spawn-confirmed" && member != doc->end() && member->is_string())
        names.insert(member->get<std::string>());
    }
  }
  return names;
}

// Reached once the survive window is over. It needs a snapshot in which the canary has produced a
// turn after its resume, since an older turn says nothing about whether the cap is gone.
std::string judge_canary(const fs::path& home, const CapLane& lane, const agents_config::ProviderCapConfig& config,
                         std::int64_t now, const LeaveDeps& deps, Json state, std::int64_t resumed_at) {
  const std::string canary = state.contains("canary") && state["canary"].is_string() ? state["canary"].get<std::string>() : "";
  // Stands when the canary is not among the lane's members, its cap reading is unknown, or its
  // newest turn is missing or has a time that does not parse.
  std::string reason = "canary-unreadable";
  const auto member = std::find_if(lane.members.begin(), lane.members.end(),
                                   [&](const CapMember& m) { return m.name == canary; });
  if (member != lane.members.end() && !member->cap_unknown && member->newest_assistant) {
    if (const auto t = time_text::parse_rfc3339(*member->newest_assistant)) {
      const auto turn = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
      // The age of the turn is checked before the cap, so a cap reading from before the resume is
      // not taken for a renewed one. With a resume at 1000, a turn at 1000 gives
      // "no-turn-since-resume", while a turn at 1001 is judged by the capped flag.
      if (turn <= resumed_at) {
        reason = "no-turn-since-resume";
      } else if (member->capped) {
        reason = "canary-renewed-429";
      } else {
        journal(home, lane.lane, now, Json{{"step", "canary-verdict"}, {"verdict", "survived"}});
        state["verdict"] = "survived";
        // Stored before the ladder starts, so that the next pass goes straight to
        // return_tick_survived even if this one ends at the announcement.
        write_return_state(home, lane.lane, state);
        return return_tick_survived(home, lane, config, now, deps, std::move(state));
      }
    }
  }
  journal(home, lane.lane, now, Json{{"step", "canary-verdict"}, {"verdict", "unknown"}, {"reason", reason}});
  // This verdict holds for the rest of the epoch: run_return_lane answers "wait: canary-unknown"
  // from now on, so the notice below is not repeated on each pass.
  state["verdict"] = "unknown";
  state["reason"] = reason;
  write_return_state(home, lane.lane, state);
  notify("provider cap: canary unreadable", "lane " + lane.lane + ": canary " + canary + " reads " + reason +
                                                " after the survive window. Run jiv agents provider-cap status.");
  return "wait: canary-unknown";
}

std::string start_return(const fs::path& home, const CapLane& lane, std::int64_t epoch, std::int64_t now,
                         const LeaveDeps& deps) {
  std::error_code ec;
  // The cap that the question asked about is over: its answer no longer applies.
  if (fs::exists(question_path(home, lane.lane), ec))
    (void)close_operator_question(home, lane.lane, "superseded-by-reset", "return ladder", now);
  // return_tick_survived reads the lane's decision again after the veto window, and a "wait" left
  // over from the capped period would hold the new ladder.
  fs::remove(decision_path(home, lane.lane), ec);
  const auto candidates = return_candidates(home, lane);
  // No state is written on this path, so a later pass in the same epoch looks for candidates
  // again.
  if (candidates.empty()) {
    journal(home, lane.lane, now, Json{{"step", "return"}, {"outcome", "nothing-stranded"}});
    return "nothing-stranded";
  }
  // The candidates are sorted by name, so the canary is the first name in that order.
  const CapMember& canary = candidates.front();
  auto resumed = deps.resume(canary);
  if (resumed) {
    journal(home, lane.lane, now, Json{{"step", "canary-resumed"}, {"member", canary.name}});
    // The canary is entered in "resumed" from the start, which keeps the ladder from resuming it a
    // second time.
    write_return_state(home, lane.lane,
                       Json{{"epoch", epoch},
                            {"canary", canary.name},
                            {"resumed_at", now},
                            {"verdict", "pending"},
                            {"resumed", Json::array({canary.name})}});
    return "canary-resumed";
  }
  const std::string reason = "resume-failed: " + resumed.error();
  // A failed resume is stored under the epoch too. Without it the next pass would find no state
  // for this reset and start the return over again.
  write_return_state(home, lane.lane,
                     Json{{"epoch", epoch},
                          {"canary", canary.name},
                          {"resumed_at", now},
                          {"verdict", "unknown"},
                          {"reason", reason}});
  notify("provider cap: canary resume failed", "lane " + lane.lane + ": canary " + canary.name +
                                                   " could not be resumed (" + resumed.error() +
                                                   "). Run jiv agents provider-cap status.");
  journal(home, lane.lane, now, Json{{"step", "unknown"}, {"member", canary.name}, {"reason", reason}});
  return "wait: canary-unknown";
}

}  // namespace

// Each lane has one file, "return-anthropic_work.json" for "anthropic:work". It carries no time in
// its name, so the epoch inside tells which reset it belongs to.
fs::path return_state_path(const fs::path& agents_home, std::string_view lane) {
  return agents_home / "provider-cap" / ("return-" + lane_file_token(lane) + ".json");
}

// A file that is missing, unreadable or malformed gives nullopt, which run_return_lane treats as a
// return that has not started.
std::optional<Json> read_return_state(const fs::path& agents_home, std::string_view lane) {
  auto raw = safe_read::read_regular(return_state_path(agents_home, lane), safe_read::kSmallRecordCap);
  if (!raw) return std::nullopt;
  return json_text::parse(*raw);
}

// Replaces the whole record, so callers must pass the full state and not just the changed fields.
void write_return_state(const fs::path& agents_home, std::string_view lane, const Json& state) {
  std::error_code ec;
  fs::create_directories(agents_home / "provider-cap", ec);
  if (ec) return;
  if (std::FILE* f = std::fopen(return_state_path(agents_home, lane).c_str(), "wb")) {
    const std::string text = json_text::compact_dumps(state, false);
    (void)std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// Picks the members still stranded by the cap: capped, not held and without a confirmed successor.
// Sorting by name keeps the canary and the ladder independent of the order in the snapshot.
std::vector<CapMember> return_candidates(const fs::path& agents_home, const CapLane& lane) {
  const auto moved = moved_members(agents_home, lane);
  std::vector<CapMember> out;
  for (const auto& m : lane.members)
    if (m.capped && !m.held && !moved.contains(m.name)) out.push_back(m);
  std::stable_sort(out.begin(), out.end(), [](const CapMember& a, const CapMember& b) { return a.name < b.name; });
  return out;
}

// Changes nothing but a pending verdict, so a canary already judged keeps its result, and a second
// call returns false. Once the verdict is "reopened", run_return_lane waits until a reset with
// another epoch comes.
bool mark_reopened_if_pending(const fs::path& agents_home, std::string_view lane, std::int64_t now) {
  auto state = read_return_state(agents_home, lane);
  if (!state || !state->is_object()) return false;
  const auto verdict = state->find("verdict");
  if (verdict == state->end() || *verdict != "pending") return false;
  journal(agents_home, lane, now, Json{{"step", "canary-verdict"}, {"verdict", "reopened"}});
  (*state)["verdict"] = "reopened";
  write_return_state(agents_home, lane, *state);
  return true;
}

// Takes the lane through grace, canary, survive window and ladder, with the stored verdict as its
// memory between passes. A pass resumes at most one session, and the returned text tells where it
// ended.
std::string run_return_lane(const fs::path& agents_home, const CapLane& lane,
                            const agents_config::ProviderCapConfig& config, std::int64_t now, const LeaveDeps& deps) {
  if (!lane.reset_passed_epoch || lane.state != "returning") return "wait: not-returning";
  const std::int64_t epoch = *lane.reset_passed_epoch;
  // The setting can lengthen the grace but not shorten it below the least value: 30 becomes 120,
  // and 300 stays 300. With an epoch of 1000 and a grace of 120, the pass at 1119 still waits and
  // the one at 1120 goes on.
  const std::int64_t grace = std::max(config.provider_outage_reset_grace_seconds, kLeastGraceSecs);
  if (now < epoch + grace) {
    journal(agents_home, lane.lane, now, Json{{"step", "return-wait"}, {"reason", "grace"}});
    return "wait: grace";
  }
  auto state = read_return_state(agents_home, lane.lane);
  // A state from an earlier reset, or one without a readable epoch, starts a new return, because
  // an empty optional is unequal to the epoch. Getting past this line also proves that the state
  // is an object, which the lookups below depend on.
  if (!state || i64_of(*state, "epoch") != epoch) return start_return(agents_home, lane, epoch, now, deps);
  const auto verdict = state->find("verdict");
  const std::string v = verdict != state->end() && verdict->is_string() ? verdict->get<std::string>() : "";
  if (v == "survived") return return_tick_survived(agents_home, lane, config, now, deps, std::move(*state));
  if (v == "reopened") return "wait: canary-reopened";
  if (v == "unknown") return "wait: canary-unknown";
  // A verdict that is missing, not a string or not known ends here, so a damaged state resumes
  // nobody.
  if (v != "pending") return "wait: return-state-unreadable";
  const std::int64_t resumed_at = i64_of(*state, "resumed_at").value_or(0);
  // With a resume at 1000 and a window of 10 minutes, passes before 1600 wait and the one at 1600
  // judges the canary.
  if (now < resumed_at + config.canary_survive_minutes * 60) {
    journal(agents_home, lane.lane, now, Json{{"step", "return-wait"}, {"reason", "survive-window"}});
    return "wait: survive-window";
  }
  return judge_canary(agents_home, lane, config, now, deps, std::move(*state), resumed_at);
}

std::string return_tick_survived(const fs::path& agents_home, const CapLane& lane,
                                 const agents_config::ProviderCapConfig& config, std::int64_t now,
                                 const LeaveDeps& deps, Json state) {
  // The names already resumed must be taken out by hand, because a resumed session can still read
  // as capped in the snapshot and would otherwise be chosen again.
  std::vector<std::string> resumed;
  if (auto r = state.find("resumed"); r != state.end() && r->is_array())
    for (const auto& name : *r)
      if (name.is_string()) resumed.push_back(name.get<std::string>());
  std::vector<CapMember> remaining;
  for (auto& m : return_candidates(agents_home, lane))
    if (std::find(resumed.begin(), resumed.end(), m.name) == resumed.end()) remaining.push_back(std::move(m));

  const bool auto_mode = config.mode == "auto";
  // In auto mode or in the sleep window the ladder runs unannounced. If the sleep window ends
  // while sessions are still waiting, announced_at is still absent, and the next pass announces
  // the rest before it goes on.
  if (!state.contains("announced_at") && !auto_mode && !in_sleep_window(config, now)) {
    const std::int64_t veto = now + kVetoSecs;
    // Reduces the time to seconds of the UTC day, and adding a day before the second modulo keeps
    // the result from being negative. A veto at 1768047000 gives 43800, which prints as "12:10Z".
    const std::int64_t of_day = ((veto % 86400) + 86400) % 86400;
    const std::string at = fmt::format("{:02}:{:02}Z", of_day / 3600, of_day % 3600 / 60);
    const std::string text = lane.lane + " is back. " + std::to_string(remaining.size()) +
                             " sessions resume one per tick after " + at +
                             ". To hold them, run: jiv agents provider-cap decide " + lane.lane + " --answer wait";
    // On failure the pass ends before announced_at is set, so the next one tries the mail again
    // and no session resumes without its announcement.
    if (auto sent = deps.team_mail(text); !sent) {
      journal(agents_home, lane.lane, now, Json{{"step", "unknown"}, {"reason", "announce-failed: " + sent.error()}});
      return "wait: announce-failed";
    }
    // After this the code runs on into the veto check, which ends the same pass with "wait:
    // veto-window", since now lies before the veto time just stored.
    state["announced_at"] = now;
    state["veto_until"] = veto;
    write_return_state(agents_home, lane.lane, state);
    journal(agents_home, lane.lane, now, Json{{"step", "announced"}, {"veto_until", veto}});
  }
  // Without an announcement there was no veto window, and so no hold to read.
  if (const auto veto_until = i64_of(state, "veto_until")) {
    if (now < *veto_until) {
      journal(agents_home, lane.lane, now, Json{{"step", "return-wait"}, {"reason", "veto-window"}});
      return "wait: veto-window";
    }
    // Read after the window has closed and again on each later pass, so a "wait" holds the ladder
    // for as long as it stands. No answer, or another kind of answer, lets it go on.
    const auto answer = read_decision(agents_home, lane.lane);
    if (answer && std::holds_alternative<AnswerWait>(*answer)) {
      journal(agents_home, lane.lane, now, Json{{"step", "return-wait"}, {"reason", "operator-wait"}});
      return "wait: operator-wait";
    }
  }
  if (remaining.empty()) {
    journal(agents_home, lane.lane, now, Json{{"step", "return"}, {"outcome", "complete"}});
    return "complete";
  }
  const CapMember& next = remaining.front();
  if (auto r = deps.resume(next); !r) {
    journal(agents_home, lane.lane, now,
            Json{{"step", "unknown"}, {"member", next.name}, {"reason", "resume-failed: " + r.error()}});
    // The member is not added to the resumed list, so it stays a candidate for the next pass.
    return "wait: trickle-unknown";
  }
  resumed.push_back(next.name);
  Json list = Json::array();
  for (const auto& n : resumed) list.push_back(n);
  // Written after the resume has succeeded, and with the full list, canary included, so the next
  // pass moves on to the following name.
  state["resumed"] = std::move(list);
  write_return_state(agents_home, lane.lane, state);
  journal(agents_home, lane.lane, now, Json{{"step", "trickle-resumed"}, {"member", next.name}});
  return "trickle-resumed";
}

}  // namespace jiv::provider_cap::lanes
