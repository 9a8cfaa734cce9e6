#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fleet/incident/fleet_incident.h"
#include "home/paths/paths.h"

namespace jiv::fleet_incident {
namespace fs = std::filesystem;

namespace {

bool target_matches(const std::string& target, const Subject& s) {
  auto colon = target.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = target.substr(0, colon), rest = target.substr(colon + 1);
  if (kind == "session") return std::find(s.session_ids.begin(), s.session_ids.end(), rest) != s.session_ids.end();
  if (kind == "territory") return rest == s.territory || rest == s.node || (!s.cwd.empty() && rest == s.cwd);
  return false;
}

}  // namespace

Verdict verdict_for_subject_at(const paths::AgentsHome& home, const std::string& scope, const Subject& subject) {
  Verdict machine = read_at(fleet_stop_path(home));
  if (std::holds_alternative<Unreadable>(machine)) return machine;
  if (auto* s = std::get_if<Stopped>(&machine); s && s->record.holds_scope(scope)) return machine;
  std::error_code ec;
  fs::path dir = home.path() / "fleet-stop.d";
  if (!fs::is_directory(dir, ec)) return Clear{};
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") records.push_back(it->path());
  if (ec) return Unreadable{"fleet-stop.d: " + ec.message()};
  std::sort(records.begin(), records.end());
  for (const auto& p : records) {
    Verdict v = read_at(p);
    if (auto* u = std::get_if<Unreadable>(&v)) return Unreadable{p.filename().string() + ": " + u->error};
    auto* s = std::get_if<Stopped>(&v);
    if (s && s->record.holds_scope(scope) && s->record.target && target_matches(*s->record.target, subject)) return v;
  }
  return Clear{};
}

}  // namespace jiv::fleet_incident
