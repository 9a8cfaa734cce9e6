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
  auto path = sentinel_path();
  if (!path) return std::nullopt;
  auto text = safe_read::read_regular(*path, 1 << 20);
  if (!text && text.error().kind == safe_read::ReadError::Kind::missing) return std::nullopt;
  // A sentinel that cannot be read or judged holds every loop until it is fixed.
  std::string corrupt = "loops pause sentinel corrupt at " + path->string();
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
    if (now >= 0 && static_cast<std::uint64_t>(now) >= until->get<std::uint64_t>()) return std::nullopt;
  }
  std::string msg = "loops paused by " + who->get<std::string>();
  if (why != j.end() && why->is_string()) msg += ": " + why->get<std::string>();
  return msg;
}

bool is_paused() {
  if (pause_message(Subject{})) return true;
  auto v = fleet_incident::verdict();
  if (std::holds_alternative<fleet_incident::Unreadable>(v)) return true;
  if (auto* stopped = std::get_if<fleet_incident::Stopped>(&v)) return stopped->record.holds_scope("spawns");
  return false;
}

}  // namespace jiv::loops_pause
