/*
 * Answers the `loops` commands that pause, resume and report on the loops. Two sources decide
 * whether the loops are paused: an older sentinel file and the fleet breaker record, and a pause
 * may also hold the mail of the current session. Each action is first decided as a JSON answer or
 * a bare exit code, and only then printed as JSON or text, so both forms come from the same facts.
 * Pausing holds the mail before it stops the breaker, and resuming clears the breaker and the
 * sentinel before it releases the mail. The breaker record carries the mail state between the two,
 * which lets a failed release be retried.
 */
#include "loops/verb/loops_verb.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "loops/pause/loops_pause.h"
#include "loops/verb/loops_table.h"
#include "loops/verb/mail_leg.h"

namespace jiv::loops_verb {

namespace fs = std::filesystem;
namespace fi = fleet_incident;
using Json = json_text::Json;

namespace {

// One hour, used when neither TTL flag is given.
constexpr std::uint64_t kDefaultTtlMs = 3'600'000;
// Past year 9999 a millisecond count gives no date this system writes.
constexpr std::uint64_t kLastDateMs = 253'402'300'799'999;

constexpr const char* kUsage =
    "usage: jiv-agents loops paused|status [--json] | pause-all [--who W] [--ttl D|--ttl-ms N] [--reason R] [--json] "
    "| resume-all [--json] | table [--json|--markdown]\n"
    "For a smaller halt: jiv agents incident stop --session <full-id>|--territory <scope> --reason <why>\n";

// The object must keep `error` as its only key. `is_refusal` goes by that, so a second key would
// make the refusal print as an ordinary answer with exit code 0.
Answer refusal(const std::string& action, std::string error) {
  Json o = Json::object();
  o["error"] = std::move(error);
  return {action, std::move(o)};
}

// A refusal holds nothing but its error: `status` reports an unreadable breaker
// with an `error` beside its other keys and is still an answer.
bool is_refusal(const Json& answer) { return answer.is_object() && answer.size() == 1 && answer.contains("error"); }

std::string dumps(const Json& j) { return json_text::compact_dumps(j, false); }

// A stamp that can't be parsed becomes 0, so the report still goes out with a number in that
// field.
std::uint64_t stamp_ms(const std::string& text) {
  auto t = time_text::parse_rfc3339(text);
  return t ? time_text::unix_ms_or_zero(*t) : 0;
}

fs::path breaker_path() { return fi::fleet_stop_path(paths::AgentsHome::from_env()); }

// The record the breaker's reader judged, or its error.
Result<fi::IncidentRecord, std::string> read_breaker(const fs::path& path) {
  // Both a clear and a stopped verdict carry a record, and callers get it without the verdict. The
  // record's own `state` can still say "stopped" under a clear verdict, which is how an expired
  // stop looks. Callers that test `state` therefore treat an expired stop as one that still has to
  // be cleared.
  auto v = fi::read_at(path);
  if (auto* u = std::get_if<fi::Unavailable>(&v)) return Err(u->error);
  if (auto* c = std::get_if<fi::Clear>(&v)) return c->record;
  return std::get<fi::Stopped>(v).record;
}

Json paused_answer() {
  auto state = loops_pause::read_state();
  auto v = fi::verdict();
  // This answer is about dispatch, so a stop that doesn't hold the "spawns" scope is treated as
  // clear.
  if (auto* s = std::get_if<fi::Stopped>(&v); s && !s->record.holds_scope("spawns")) v = fi::Clear{s->record};
  // `combine` consumes the verdict, so a copy is kept for the branch below that needs the stop's
  // record.
  const fi::Verdict seen = v;
  auto d = loops_pause::combine(state, std::move(v));
  Json o = Json::object();
  using K = loops_pause::DispatchPause::Kind;
  switch (d.kind) {
    case K::Clear:
      o["paused"] = false;
      o["source"] = "none";
      o["state"] = "clear";
      break;
    case K::LoopsPaused:
      // The combined result doesn't say which source paused the loops, so the sentinel is looked
      // at again. If it is paused or corrupt, its own JSON is the answer. Otherwise the pause came
      // from the breaker, and the copied verdict must be a stop, or `std::get` would throw.
      if (state.kind == loops_pause::PauseState::Kind::Paused ||
          state.kind == loops_pause::PauseState::Kind::Corrupt) {
        o = state.json();
        o["source"] = "manual";
      } else {
        const auto& r = std::get<fi::Stopped>(seen).record;
        o["paused"] = true;
        o["source"] = "fleet_incident";
        o["state"] = "fleet_stop";
        o["generation"] = r.generation;
        o["reason"] = r.reason;
      }
      break;
    case K::FleetStop:
      o["paused"] = true;
      o["source"] = "fleet_incident";
      o["state"] = "fleet_stop";
      o["generation"] = d.generation;
      o["reason"] = d.reason;
      break;
    case K::FleetStopUnavailable:
      // A breaker that can't be read counts as paused: without knowing the state, dispatch must
      // not go on.
      o["paused"] = true;
      o["source"] = "fleet_incident_unavailable";
      o["state"] = "fleet_stop_unavailable";
      o["detail"] = d.error;
      break;
  }
  return o;
}

Json status_answer() {
  auto state = loops_pause::read_state();
  // The sentinel comes first; when it is paused or corrupt the breaker isn't even read.
  if (state.kind == loops_pause::PauseState::Kind::Paused || state.kind == loops_pause::PauseState::Kind::Corrupt)
    return state.json();
  auto v = fi::read_at(breaker_path());
  if (auto* u = std::get_if<fi::Unavailable>(&v)) {
    Json o = Json::object();
    // Reported as paused, because the state is unknown. The extra keys beside `error` keep this an
    // answer with exit code 0 and not a refusal.
    o["paused"] = true;
    o["state"] = "unavailable";
    o["error"] = u->error;
    return o;
  }
  if (auto* s = std::get_if<fi::Stopped>(&v)) {
    // Here the "loops" scope decides, while `paused` goes by "spawns". A stop that holds only
    // "spawns" is therefore clear in this answer and paused in the other.
    if (s->record.holds_scope("loops")) return machine_status(s->record, "paused");
    Json o = Json::object();
    o["paused"] = false;
    o["state"] = "clear";
    return o;
  }
  const auto& r = std::get<fi::Clear>(v).record;
  // A clear verdict over a record that still says "stopped" means the stop ran out by itself; the
  // answer names who had paused and until when.
  if (r.state == "stopped") return machine_status(r, "expired");
  return state.json();
}

// ---- pause-all ----

struct PauseFlags {
  std::string who = "operator";
  std::optional<std::string> reason;
  std::uint64_t ttl_ms = kDefaultTtlMs;
  // Kept apart from the value, since giving the default length explicitly must not be reported as
  // defaulted.
  bool ttl_given = false;
};

// Takes plain decimal digits with at most one leading plus: `+250` gives 250, while `-5`, `1.5`,
// `++5` and an empty value are refused. A number too large for 64 bits fails in `from_chars` and
// gets the same message. Zero parses but has its own error, as a pause of no length would do
// nothing.
Result<std::uint64_t, std::string> parse_ttl_ms(const std::string& value) {
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t ms = 0;
  const bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [end, ec] = all_digits ? std::from_chars(digits.data(), digits.data() + digits.size(), ms)
                              : std::from_chars_result{digits.data(), std::errc::invalid_argument};
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size())
    return Err("invalid --ttl-ms: " + value);
  if (ms == 0) return Err(std::string("--ttl-ms must be > 0"));
  return ms;
}

// Accepts both `--name value` and `--name=value`. A repeated flag replaces the earlier one, and
// the two TTL flags write the same field, so the last of either counts. Any other word is an
// error, which keeps a mistyped flag from starting a pause with defaults.
Result<PauseFlags, std::string> parse_pause_flags(Words args) {
  PauseFlags f;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") continue;
    std::string name = a;
    std::optional<std::string> value;
    // Splits at the first equals sign, so `--reason=a=b` gives the reason `a=b`. An empty value
    // after the sign still counts as given.
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name != "--who" && name != "--ttl" && name != "--ttl-ms" && name != "--reason")
      return Err("unknown argument: " + a);
    if (!value) {
      if (i + 1 >= args.size()) return Err(name + " requires a value");
      // The next word is taken whatever it looks like, even with leading dashes, and the index
      // moves past it so that it isn't read as a flag.
      value = args[++i];
    }
    if (name == "--who") {
      f.who = *value;
    } else if (name == "--reason") {
      f.reason = *value;
    } else if (name == "--ttl") {
      auto ms = fi::parse_ttl(*value);
      if (!ms) return Err(ms.error());
      f.ttl_ms = *ms;
      f.ttl_given = true;
    } else {
      auto ms = parse_ttl_ms(*value);
      if (!ms) return Err(ms.error());
      f.ttl_ms = *ms;
      f.ttl_given = true;
    }
  }
  return f;
}

Json leg_json(const char* leg, const std::string& state, const std::optional<std::string>& detail) {
  Json o = Json::object();
  o["leg"] = leg;
  o["state"] = state;
  if (detail) o["detail"] = *detail;
  return o;
}

// Everything that can refuse on sight is checked before anything changes: flags, sentinel, breaker
// owner and TTL. Then the mail is held, and last the breaker is written. Bad usage returns 2 after
// printing its message, while a state that forbids the pause becomes a refusal.
Decision pause_all(Words args) {
  auto flags = parse_pause_flags(args);
  if (!flags) {
    std_streams::err() << "jiv-agents loops pause-all: " << flags.error() << "\n";
    return 2;
  }
  const std::string action = "pause-all";
  auto sentinel = loops_pause::read_state();
  if (sentinel.kind == loops_pause::PauseState::Kind::Paused ||
      sentinel.kind == loops_pause::PauseState::Kind::Corrupt)
    return refusal(action,
                   "legacy pause sentinel is active; run jiv agents loops resume-all before pause-all: " +
                       sentinel.message());
  const fs::path path = breaker_path();
  auto record = read_breaker(path);
  if (!record) return refusal(action, record.error());
  const bool from_pause_all = record->origin == "pause-all";
  // Clear with the mail still armed is what a resume leaves behind when it lifted the stop but the
  // mail release failed or wasn't recorded. A new pause would overwrite the stored session, and
  // the old hold could then no longer be found.
  if (record->state == "clear" && from_pause_all && record->mail == "armed")
    return refusal(action,
                   "a pause-all mail release is pending; run jiv agents loops resume-all to retry before pausing again");
  // Goes by the record's state, so a stop from another origin blocks the pause even after its time
  // has run out, until it is cleared.
  if (record->state == "stopped" && !from_pause_all)
    return refusal(action,
                   "fleet incident owns the breaker; inspect with jiv agents incident status and clear with jiv agents "
                   "incident clear");
  // Worked out before the mail is touched, so a TTL that is too large leaves no hold behind.
  auto expires = fi::expires_after(flags->ttl_ms);
  if (!expires) {
    std_streams::err() << "jiv-agents loops pause-all: TTL is too large\n";
    return 2;
  }
  const std::string reason = flags->reason.value_or("pause-all by " + flags->who);
  std::optional<std::string> earlier;
  // When pausing again over its own stop, the session already held is passed on, because the new
  // record will replace the one that names it.
  if (record->state == "stopped" && from_pause_all && record->mail == "armed") earlier = record->mail_session_id;

  MailLeg leg;
  // Having no mail session doesn't prevent the pause: the mail leg is marked skipped, with the
  // reason cut to 200 code points, and the loops are still stopped.
  if (auto session = current_mail_session_id(); !session)
    leg = MailLeg{"skipped", std::string(text::first_code_points(session.error(), 200)), false, std::nullopt};
  else
    leg = mail_before_pause(flags->ttl_ms, *session, earlier);

  fi::RecordMetadata meta;
  meta.expires_at = *expires;
  meta.origin = "pause-all";
  meta.mail = leg.state;
  // Stored so that `resume-all`, perhaps run from another session, releases the hold of the
  // session that was paused.
  if (leg.armed) meta.mail_session_id = leg.session;
  // Both scopes are needed: `paused` looks at "spawns" and `status` at "loops", so leaving one out
  // would make the two disagree.
  auto written = fi::write_transition_with_metadata(path, "stopped", reason, flags->who, {"spawns", "loops"}, meta);
  if (!written) {
    // The hold was armed for a pause that never happened: give the mail back.
    if (leg.armed && leg.session) (void)run_mail_hold_for(*leg.session);
    return refusal(action, written.error());
  }
  Json o = Json::object();
  o["paused"] = true;
  o["state"] = "paused";
  // Taken from the record as written and not from the flags, so the answer shows what later
  // readers will find.
  o["who"] = written->changed_by;
  o["reason"] = written->reason;
  o["expires_at"] = written->expires_text ? Json(*written->expires_text) : Json(nullptr);
  o["ttl_defaulted"] = !flags->ttl_given;
  Json silenced = Json::array();
  silenced.push_back(leg_json("loops", "paused", std::nullopt));
  silenced.push_back(leg_json("mail", leg.state, leg.detail));
  o["silenced"] = std::move(silenced);
  return Answer{action, std::move(o)};
}

// ---- resume-all ----

Decision resume_all() {
  const std::string action = "resume-all";
  const fs::path path = breaker_path();
  auto record = read_breaker(path);
  if (!record) return refusal(action, record.error());
  const bool from_pause_all = record->origin == "pause-all";
  std::optional<std::string> pending;
  // Doesn't depend on the stop still being in force, so a release that failed earlier is picked up
  // here even when the breaker is already clear.
  if (from_pause_all && record->mail == "armed") pending = record->mail_session_id;

  bool cleared = false;
  std::uint64_t generation = record->generation;
  if (record->state == "stopped") {
    if (!from_pause_all) return refusal(action, "fleet incident owns the breaker; clear it with jiv agents incident clear");
    // The mail state and its session are copied to the clear record. Without them, a release that
    // fails below would leave no trace for the next run to retry.
    fi::RecordMetadata meta;
    meta.origin = "pause-all";
    meta.mail = record->mail;
    meta.mail_session_id = record->mail_session_id;
    auto written = fi::write_transition_with_metadata(path, "clear", std::string("resume-all"), record->changed_by, {},
                                                      meta);
    if (!written) return refusal(action, written.error());
    cleared = true;
    // The write gave the record a new generation, and the mail release is later recorded against
    // that one. If nothing was written, the generation read at the start still applies.
    generation = written->generation;
  }

  bool removed = false;
  // unlink, never a recursive or directory removal: only the sentinel file
  // itself (or a link in its place) goes.
  if (auto sentinel = loops_pause::sentinel_path()) {
    if (::unlink(sentinel->c_str()) == 0)
      removed = true;
    else if (errno != ENOENT)
      return refusal(action, std::error_code(errno, std::generic_category()).message());
  }

  MailLeg leg{"left", "not armed by pause-all", false, std::nullopt};
  if (pending) {
    auto r = run_mail_hold_for(*pending);
    switch (r.kind) {
      case MailCommandResult::Kind::Done:
        leg = {"lifted", r.text.empty() ? "released hold for " + *pending : r.text, false, std::nullopt};
        break;
      case MailCommandResult::Kind::NoIdentity:
        leg = {"skipped", no_identity_detail(r.text), false, std::nullopt};
        break;
      // The record stays armed after a failure, and also when no identity was found, so another
      // `resume-all` tries the release again.
      case MailCommandResult::Kind::Failed:
        leg = {"failed", r.text, false, std::nullopt};
        break;
    }
    if (leg.state == "lifted") {
      // Only a release that worked is recorded. If the recording fails, the loops are still
      // resumed and the problem is added to the mail leg's detail, as the hold itself is already
      // gone.
      if (auto marked = fi::mark_pause_mail_released(path, generation, *pending); !marked) {
        std::string note = "could not record mail release: " + marked.error();
        leg.detail = leg.detail.empty() ? note : leg.detail + "; " + note;
      }
    }
  }

  Json o = Json::object();
  // True when either source was really lifted. A retry that only releases mail therefore says "not
  // paused" for the loops while its mail leg says "lifted".
  const bool resumed = cleared || removed;
  o["resumed"] = resumed;
  o["legacy_sentinel_removed"] = removed;
  o["state"] = "clear";
  o["paused"] = false;
  Json lifted = Json::array();
  lifted.push_back(leg_json("loops", resumed ? "resumed" : "not paused", std::nullopt));
  lifted.push_back(leg_json("mail", leg.state, leg.detail));
  o["lifted"] = std::move(lifted);
  return Answer{action, std::move(o)};
}

// ---- text forms ----

std::string str_or(const Json& o, const char* key, const std::string& fallback) {
  // The type check matters because `get` throws on a value of another type, and some of these keys
  // may be null.
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A child's text, and the operator's own words, reach a terminal here.
std::string shown(const std::string& s) { return text::visible_controls(s); }

// Gives nothing for a missing key, a null, a non-integer or a time out of range, and the caller
// picks the wording for that.
std::optional<std::string> ms_time(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are read as such: one above the signed range would turn negative if read as
  // `int64_t`, and the upper bound would not be what rejects it.
  if (it->is_number_unsigned()) {
    auto ms = it->get<std::uint64_t>();
    if (ms > kLastDateMs) return std::nullopt;
    return time_text::rfc3339_shortest(time_text::Clock::time_point(std::chrono::milliseconds(ms)));
  }
  auto ms = it->get<std::int64_t>();
  // The sign is tested before the cast, which would turn -1 into the largest unsigned number.
  if (ms < 0 || static_cast<std::uint64_t>(ms) > kLastDateMs) return std::nullopt;
  return time_text::rfc3339_shortest(time_text::Clock::time_point(std::chrono::milliseconds(ms)));
}

std::string status_text(const Json& a) {
  const std::string state = str_or(a, "state", "");
  const std::string who = shown(str_or(a, "who", "unknown"));
  if (state == "paused") {
    // A pause without an expiry has null here, so the expiry part is left out of the sentence.
    auto t = ms_time(a, "expires_at");
    return "paused by " + who + (t ? ", expires " + *t : std::string()) + "\n";
  }
  if (state == "expired") return "expired (was paused by " + who + " until " + ms_time(a, "expires_at").value_or("unknown") + ")\n";
  // The whole answer is printed, since a state that can't be read is best explained by the fields
  // that came with it.
  if (state == "unavailable" || state == "corrupt") return "pause state unavailable; failing closed: " + dumps(a) + "\n";
  return "not paused\n";
}

// The result points into the given answer, so it is valid only while that object lives unchanged.
// Null means that there is no list or no mail entry in it.
const Json* mail_leg_of(const Json& a, const char* list) {
  auto it = a.find(list);
  if (it == a.end() || !it->is_array()) return nullptr;
  for (const auto& leg : *it)
    if (leg.is_object() && str_or(leg, "leg", "") == "mail") return &leg;
  return nullptr;
}

std::string pause_all_text(const Json& a) {
  // The expiry is already text in this answer, unlike in `status`, where it is a count of
  // milliseconds; a null prints as nothing.
  std::string loops = "loops: paused by " + shown(str_or(a, "who", "operator")) + " (" +
                      shown(str_or(a, "reason", "pause-all")) + "), expires " + shown(str_or(a, "expires_at", "")) + "\n";
  const Json* leg = mail_leg_of(a, "silenced");
  std::string state = leg ? str_or(*leg, "state", "skipped") : "skipped";
  std::string detail = leg ? str_or(*leg, "detail", "") : "";
  std::string mail = "mail: " + (state == "failed" ? std::string("NOT held") : shown(state)) + " - " + shown(detail) + "\n";
  // A failed mail hold goes first, so the operator sees that mail can still arrive before reading
  // that the loops are paused.
  return state == "failed" ? mail + loops : loops + mail;
}

std::string resume_all_text(const Json& a) {
  auto it = a.find("resumed");
  // Anything but a true boolean reads as not resumed; the type is checked first because
  // `get<bool>` throws on other types.
  const bool resumed = it != a.end() && it->is_boolean() && it->get<bool>();
  std::string out = std::string("loops: ") + (resumed ? "resumed" : "not paused") + "\n";
  if (const Json* leg = mail_leg_of(a, "lifted"))
    out += "mail: " + shown(str_or(*leg, "state", "skipped")) + " - " + shown(str_or(*leg, "detail", "")) + "\n";
  return out;
}

}  // namespace

Json machine_status(const fi::IncidentRecord& record, const std::string& state_word) {
  Json o = Json::object();
  // Only the word "paused" sets the flag, so an expired stop keeps all its details but reports
  // false.
  o["paused"] = state_word == "paused";
  o["state"] = state_word;
  o["who"] = record.changed_by;
  o["paused_at"] = stamp_ms(record.changed_at);
  // Null means no expiry was recorded; a recorded one that can't be parsed gives 0 instead.
  o["expires_at"] = record.expires_text ? Json(stamp_ms(*record.expires_text)) : Json(nullptr);
  o["reason"] = record.reason;
  return o;
}

// Returns either an exit code, with the message already printed, or an answer for the caller to
// print. The action word is cut off before `pause-all` parses its flags, which would refuse it as
// unknown; the other actions ignore extra words.
Decision decide_loops(Words args) {
  if (args.empty()) {
    std_streams::err() << "jiv-agents loops: expected paused, pause-all, resume-all, status, or table\n";
    return 2;
  }
  const std::string& action = args[0];
  if (action == "pause-all") return pause_all(args.subspan(1));
  if (action == "resume-all") return resume_all();
  if (action == "paused") return Answer{action, paused_answer()};
  if (action == "status") return Answer{action, status_answer()};
  std_streams::err() << "jiv-agents loops: unknown action " << action << "\n";
  return 2;
}

int run_loops(Words args) {
  // The search starts after the action word. With no words at all it starts at the beginning,
  // because stepping one further would go past the end.
  const bool json = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--json") != args.end();
  // Checked before any action runs, so `pause-all --help` prints the usage and pauses nothing. The
  // bare word `help` counts only in first place, where it can't be a flag's value.
  const bool help = !args.empty() && (args[0] == "help" || std::find(args.begin(), args.end(), "--help") != args.end() ||
                                      std::find(args.begin(), args.end(), "-h") != args.end());
  if (help) {
    std_streams::out() << kUsage << std::flush;
    return 0;
  }
  // Handled before `decide_loops`, which has no branch for it, because the table prints for itself
  // and has its own exit code.
  if (!args.empty() && args[0] == "table") {
    const bool markdown = std::find(args.begin(), args.end(), "--markdown") != args.end();
    return run_loops_table(json, markdown);
  }
  auto decision = decide_loops(args);
  if (auto* code = std::get_if<int>(&decision)) return *code;
  auto& [action, answer] = std::get<Answer>(decision);
  // Refusals go to the error stream with exit code 1, even with `--json`, so the output stream
  // carries only real answers. Usage errors returned 2 just above.
  if (is_refusal(answer)) {
    std_streams::err() << "jiv-agents loops " << action << ": " << dumps(answer["error"]) << "\n";
    return 1;
  }
  std::string out;
  if (json)
    out = dumps(answer) + "\n";
  else if (action == "pause-all")
    out = pause_all_text(answer);
  else if (action == "resume-all")
    out = resume_all_text(answer);
  else if (action == "status")
    out = status_text(answer);
  else
    out = dumps(answer) + "\n";
  // Actions without a text form, here `paused`, print the JSON line with or without the flag. Exit
  // code 0 means that the question was answered, not that the loops are running.
  std_streams::out() << out << std::flush;
  return 0;
}

}  // namespace jiv::loops_verb
