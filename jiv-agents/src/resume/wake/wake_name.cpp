#include "resume/wake/wake_name.h"

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"
#include "registry/rm_tombstone/rm_tombstone.h"

namespace jiv::wake_name {

namespace fs = std::filesystem;
using Json = json_text::Json;

void record(const fs::path& dir, const std::string& session_id, const std::string& name) {
  if (text::trim(session_id).empty() || text::trim(name).empty()) return;
  uint64_t now = time_text::now_epoch_secs();
  (void)rm_tombstone::update_json_array(dir / "wake_names.json", [&](Json& array) {
    Json kept = Json::array();
    for (auto& e : array) {
      if (e.is_object()) {
        auto sid = e.find("session_id");
        if (sid != e.end() && sid->is_string() && sid->get<std::string>() == session_id) continue;
      }
      kept.push_back(std::move(e));
    }
    kept.push_back(Json{{"session_id", session_id}, {"name", name}, {"at", now}});
    while (kept.size() > kMaxEntries) kept.erase(kept.begin());
    array = std::move(kept);
  });
}

std::optional<std::string> lookup_beside(const fs::path& registry, std::string_view session_id) {
  fs::path dir = registry.has_parent_path() ? registry.parent_path() : fs::path(".");
  auto text = safe_read::read_regular(dir / "wake_names.json", safe_read::kStateDocCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_array()) return std::nullopt;
  for (auto it = doc->rbegin(); it != doc->rend(); ++it) {
    if (!it->is_object()) continue;
    auto sid = it->find("session_id"), name = it->find("name");
    if (sid != it->end() && sid->is_string() && *sid == session_id && name != it->end() && name->is_string())
      return name->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace jiv::wake_name
