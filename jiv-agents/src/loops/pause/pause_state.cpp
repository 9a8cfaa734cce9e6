/*
 * Judges whether loops and dispatch are paused by reading a JSON sentinel file, then folding in
 * the fleet breaker's verdict. The sentinel becomes a PauseState, and combine turns that and the
 * verdict into a DispatchPause whose first match wins. Faults travel as values: a sentinel that
 * exists but cannot be read or understood becomes Corrupt, which pauses just as a valid one does.
 * Only dispatch_pause applies the spawns rule, so combine expects a verdict already narrowed to
 * what its caller cares about.
 */
#include "loops/pause/pause_state.h"

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "loops/pause/loops_pause.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loops_pause {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// The sentinel is a few hundred bytes; a larger file is not a sentinel.
constexpr std::size_t kSentinelCap = std::size_t{1} << 20;

// An absent value is written as null, so a paused or expired state always shows its expires_at and
// reason keys.
OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }
OJson opt(const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(nullptr); }

}  // namespace

PauseState corrupt(const fs::path& path, const std::string& error) {
  PauseState s;
  s.kind = PauseState::Kind::Corrupt;
  s.path = path;
  s.error = error;
  return s;
}

PauseState read_state_at(const fs::path& path, std::uint64_t now_ms) {
  auto text = safe_read::read_regular(path, kSentinelCap);
  if (!text) {
    // Only a file that is not there means "not paused". Any other read failure, such as a
    // directory at the path or a file over the cap, is reported as corrupt and so pauses.
    if (text.error().kind == safe_read::ReadError::Kind::missing) return {};
    return corrupt(path, text.error().reason);
  }
  // Tested ahead of the parse, so bad bytes get this fixed wording and not the parser's own.
  if (!text::valid_utf8(*text)) return corrupt(path, "the sentinel is not valid UTF-8 text");
  std::string err;
  auto j = json_text::parse(*text, &err);
  if (!j) return corrupt(path, err);
  if (!j->is_object()) return corrupt(path, "sentinel must be a JSON object");
  // The fields are judged in the order who, paused_at, expires_at, reason, and the first fault is
  // the one reported. Unknown keys are ignored.
  auto who = j->find("who"), at = j->find("paused_at"), until = j->find("expires_at"), why = j->find("reason");
  if (who == j->end() || !who->is_string()) return corrupt(path, "sentinel is missing string field 'who'");
  // The parser stores a non-negative whole number as unsigned, so -1 and 1.5 both fail here and
  // the conversion below cannot wrap or truncate.
  if (at == j->end() || !at->is_number_unsigned())
    return corrupt(path, "sentinel is missing integer field 'paused_at'");
  if (until != j->end() && !until->is_null() && !until->is_number_unsigned())
    return corrupt(path, "sentinel field 'expires_at' must be an integer or null");
  if (why != j->end() && !why->is_null() && !why->is_string())
    return corrupt(path, "sentinel field 'reason' must be a string or null");
  PauseState s;
  s.who = who->get<std::string>();
  s.paused_at = at->get<std::uint64_t>();
  if (until != j->end() && until->is_number_unsigned()) s.expires_at = until->get<std::uint64_t>();
  if (why != j->end() && why->is_string()) s.reason = why->get<std::string>();
  // The expiry instant itself counts as expired: with expires_at 1700000000000 the pause ends at
  // exactly that millisecond, not one later.
  s.kind = s.expires_at && now_ms >= *s.expires_at ? PauseState::Kind::Expired : PauseState::Kind::Paused;
  return s;
}

PauseState read_state() {
  auto path = sentinel_path();
  if (!path) return {};
  const std::int64_t now = time_text::now_unix_ms();
  // A clock before 1970 is clamped to 0. Cast as it stands, -1 would become the largest 64-bit
  // value and make every expiry look past, lifting a pause that should hold.
  return read_state_at(*path, now < 0 ? 0 : static_cast<std::uint64_t>(now));
}

OJson PauseState::json() const {
  // The ordered type prints keys in the order they are assigned, so moving an assignment changes
  // the output.
  OJson o = OJson::object();
  switch (kind) {
    case Kind::Clear:
      o["paused"] = false;
      o["state"] = "clear";
      break;
    case Kind::Paused:
    case Kind::Expired:
      o["paused"] = kind == Kind::Paused;
      o["state"] = kind == Kind::Paused ? "paused" : "expired";
      o["who"] = who;
      o["paused_at"] = paused_at;
      o["expires_at"] = opt(expires_at);
      o["reason"] = opt(reason);
      break;
    case Kind::Corrupt:
      o["paused"] = true;
      o["state"] = "corrupt";
      o["path"] = path.string();
      o["error"] = error;
      break;
  }
  return o;
}

std::string PauseState::message() const {
  switch (kind) {
    case Kind::Paused:
      return "loops paused by " + who + (reason ? ": " + *reason : std::string());
    case Kind::Corrupt:
      return "loops pause sentinel corrupt at " + path.string();
    case Kind::Clear:
    case Kind::Expired:
      break;
  }
  return "loops are not paused";
}

DispatchPause combine(PauseState state, fleet_incident::Verdict verdict) {
  DispatchPause d;
  // Corrupt is handled together with Paused, and both return before the verdict is looked at. A
  // Clear or Expired sentinel falls through to the breaker.
  if (state.kind == PauseState::Kind::Paused || state.kind == PauseState::Kind::Corrupt) {
    d.kind = DispatchPause::Kind::LoopsPaused;
    d.pause_kind = state.kind == PauseState::Kind::Paused ? "paused" : "corrupt";
    d.message = state.message();
    return d;
  }
  if (auto* u = std::get_if<fleet_incident::Unavailable>(&verdict)) {
    d.kind = DispatchPause::Kind::FleetStopUnavailable;
    d.error = std::move(u->error);
    return d;
  }
  auto* s = std::get_if<fleet_incident::Stopped>(&verdict);
  // With no stop either, the default-built answer stands, and its kind is Clear.
  if (!s) return d;
  const auto& r = s->record;
  // A stop written by `pause-all` is the loops' own pause, told as one.
  if (r.origin && *r.origin == "pause-all") {
    d.kind = DispatchPause::Kind::LoopsPaused;
    d.pause_kind = "paused";
    d.message = "loops paused by " + r.changed_by + ": " + r.reason;
    return d;
  }
  d.kind = DispatchPause::Kind::FleetStop;
  // A target is put in front of the reason: "session:abc" and "drill" give "session:abc: drill".
  d.reason = r.target ? *r.target + ": " + r.reason : r.reason;
  d.scopes = r.held_scopes();
  d.generation = r.generation;
  return d;
}

DispatchPause dispatch_pause() {
  PauseState state = read_state();
  // Not const, because a stop that leaves spawns free is rewritten to Clear before combine sees
  // it. Without that step combine would report a pause, as it never looks at which scopes are
  // held.
  fleet_incident::Verdict v = fleet_incident::verdict();
  // Dispatch answers only to a stop that holds new spawns.
  if (auto* s = std::get_if<fleet_incident::Stopped>(&v); s && !s->record.holds_scope("spawns"))
    v = fleet_incident::Clear{std::move(s->record)};
  return combine(std::move(state), std::move(v));
}

bool is_paused() { return dispatch_pause().kind != DispatchPause::Kind::Clear; }

std::string DispatchPause::detail() const {
  switch (kind) {
    case Kind::Clear:
      return {};
    case Kind::LoopsPaused:
      return message;
    case Kind::FleetStop:
      return "fleet incident stopped at generation " + std::to_string(generation) + ": " + reason;
    case Kind::FleetStopUnavailable:
      return "fleet incident state unreadable: " + error;
  }
  return {};
}

}  // namespace jiv::loops_pause
