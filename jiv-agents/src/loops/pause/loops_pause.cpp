#include "loops/pause/loops_pause.h"

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loops_pause {

namespace fs = std::filesystem;

std::optional<fs::path> sentinel_path() {
  auto home = paths::user_home();
  if (!home) return std::nullopt;
  return *home / ".jiv" / "loops-paused.json";
}

std::optional<std::string> pause_message(const Subject&) {
  auto state = read_state();
  if (auto* p = std::get_if<PausePaused>(&state)) return p->description;
  if (auto* c = std::get_if<PauseCorrupt>(&state)) return c->description;
  return std::nullopt;
}

PauseState read_state() {
  auto path = sentinel_path();
  if (!path) return PauseClear{};
  auto text = safe_read::read_regular(*path, 1 << 20);
  if (!text && text.error().kind == safe_read::ReadError::Kind::missing) return PauseClear{};
  // A sentinel that cannot be read or judged holds every loop until it is fixed.
  PauseCorrupt corrupt{"loops pause sentinel corrupt at " + path->string()};
  if (!text) return corrupt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return corrupt;
  auto who = j.find("who"), at = j.find("paused_at"), until = j.find("expires_at"), why = j.find("reason");
  if (who == j.end() || !who->is_string()) return corrupt;
  if (at == j.end() || !at->is_number_unsigned()) return corrupt;
  if (until != j.end() && !until->is_null() && !until->is_number_unsigned()) return corrupt;
  if (why != j.end() && !why->is_null() && !why->is_string()) return corrupt;
  if (until != j.end() && until->is_number_unsigned()) {
    auto now = time_text::now_unix_ms();
    if (now >= 0 && static_cast<std::uint64_t>(now) >= until->get<std::uint64_t>()) return PauseClear{};
  }
  std::string msg = "loops paused by " + who->get<std::string>();
  if (why != j.end() && why->is_string()) msg += ": " + why->get<std::string>();
  return PausePaused{msg};
}

DispatchPause combine(const PauseState& state, const fleet_incident::Verdict& fleet) {
  if (auto* p = std::get_if<PausePaused>(&state)) return LoopsPaused{p->description};
  if (auto* c = std::get_if<PauseCorrupt>(&state)) return LoopsPaused{c->description};
  if (auto* s = std::get_if<fleet_incident::Stopped>(&fleet)) return FleetStopped{s->record.reason, s->record.generation};
  if (auto* u = std::get_if<fleet_incident::Unreadable>(&fleet)) return FleetUnreadable{u->error};
  return NotPaused{};
}

DispatchPause dispatch_pause() {
  auto fleet = fleet_incident::verdict();
  if (auto* s = std::get_if<fleet_incident::Stopped>(&fleet); s && !s->record.holds_scope("spawns"))
    fleet = fleet_incident::Clear{s->record};
  return combine(read_state(), fleet);
}

bool is_paused() { return !std::holds_alternative<NotPaused>(dispatch_pause()); }

}  // namespace jiv::loops_pause
