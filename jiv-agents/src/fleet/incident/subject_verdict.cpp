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

Records read_records(const paths::AgentsHome& home) {
  Records out;
  out.machine = read_at(fleet_stop_path(home));
  std::error_code ec;
  fs::path dir = home.path() / "fleet-stop.d";
  if (!fs::is_directory(dir, ec)) return out;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") records.push_back(it->path());
  if (ec) {
    out.listing_error = "fleet-stop.d: " + ec.message();
    return out;
  }
  std::sort(records.begin(), records.end());
  for (const auto& p : records) out.targeted.emplace_back(p.filename().string(), read_at(p));
  return out;
}

Verdict verdict_for_subject_in(const Records& records, const std::string& scope, const Subject& subject) {
  const Verdict& machine = records.machine;
  if (std::holds_alternative<Unreadable>(machine)) return machine;
  if (auto* s = std::get_if<Stopped>(&machine); s && s->record.holds_scope(scope)) return machine;
  if (records.listing_error) return Unreadable{*records.listing_error};
  for (const auto& [name, v] : records.targeted) {
    if (auto* u = std::get_if<Unreadable>(&v)) return Unreadable{name + ": " + u->error};
    auto* s = std::get_if<Stopped>(&v);
    if (s && s->record.holds_scope(scope) && s->record.target && target_matches(*s->record.target, subject)) return v;
  }
  return Clear{};
}

Verdict verdict_for_subject_at(const paths::AgentsHome& home, const std::string& scope, const Subject& subject) {
  return verdict_for_subject_in(read_records(home), scope, subject);
}

}  // namespace jiv::fleet_incident
