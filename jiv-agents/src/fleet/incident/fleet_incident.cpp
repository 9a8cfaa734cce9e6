#include "fleet/incident/fleet_incident.h"

#include <cerrno>

#include "base/json_text/json_text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"

namespace jiv::fleet_incident {

namespace {
constexpr std::size_t kCap = 1 << 20;
}

bool IncidentRecord::holds_scope(const std::string& scope) const {
  if (scopes.empty()) return scope == "spawns" || scope == "tests" || scope == "loops";
  for (const auto& s : scopes)
    if (s == scope) return true;
  return false;
}

Verdict verdict_of_text(const std::string& text, std::uint64_t now_secs) {
  std::string err;
  auto v = json_text::parse(text, &err);
  if (!v) return Unreadable{"unparseable: " + err};
  if (!v->is_object()) return Unreadable{"unparseable: the record is not a JSON object"};
  IncidentRecord r;
  if (auto it = v->find("state"); it != v->end() && it->is_string()) r.state = it->get<std::string>();
  if (auto it = v->find("generation"); it != v->end() && it->is_number_unsigned())
    r.generation = it->get<std::uint64_t>();
  if (auto it = v->find("reason"); it != v->end() && it->is_string()) r.reason = it->get<std::string>();
  if (auto it = v->find("scopes"); it != v->end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_string()) r.scopes.push_back(s.get<std::string>());
  if (auto it = v->find("expires_at"); it != v->end()) {
    if (it->is_number_unsigned())
      r.expires_at = it->get<std::uint64_t>();
    else if (it->is_string())
      if (auto t = time_text::parse_rfc3339(it->get<std::string>())) r.expires_at = time_text::unix_secs_or_zero(*t);
  }
  if (r.state != "stopped") return Clear{std::move(r)};
  // A stop with an expiry lapses on its own; the file may outlive it.
  if (r.expires_at && *r.expires_at <= now_secs) return Clear{std::move(r)};
  return Stopped{std::move(r)};
}

Verdict verdict() {
  auto path = paths::AgentsHome::from_env().path() / "fleet-stop.json";
  auto text = safe_read::read_regular(path, kCap);
  if (!text) {
    if (text.error().err == ENOENT) return Clear{};
    return Unreadable{text.error().message()};
  }
  return verdict_of_text(*text, time_text::now_epoch_secs());
}

}  // namespace jiv::fleet_incident
