#include "resume/wake/wake_name.h"

#include <cctype>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_home.h"
#include "drivers/claude/claude_transcript_paths.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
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

bool spawn_safe_name(std::string_view name) {
  // A name is a word on the spawn's command line: one that began with "-" would
  // read as a flag, and ".." or "." as a path.
  if (!name.empty() && !std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_')) return false;
  return true;
}

std::optional<std::string> lookup_transcript(const claude_ask::ClaudeHome& home, std::string_view session_id) {
  // A title that only repeats the fallback name says nothing the fallback does not.
  const std::string fallback = "wake-" + identity::canonical_handle(session_id);
  constexpr size_t kTranscriptCap = 8 * safe_read::kMiB;
  for (const auto& projects : home.project_dirs()) {
    auto path = claude_transcript_paths::resolve_transcript(projects, std::string(session_id));
    if (!path) continue;
    auto body = safe_read::read_regular(*path, kTranscriptCap);
    if (!body) continue;
    std::optional<std::string> title;
    std::string_view rest = *body;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      // A line that is not UTF-8 ends the read, as a read error would.
      if (!text::valid_utf8(line)) break;
      auto doc = json_text::parse(line);
      if (!doc || !doc->is_object()) continue;
      auto type = doc->find("type");
      if (type == doc->end() || !type->is_string()) continue;
      const char* key = *type == "agent-name" ? "agentName" : *type == "custom-title" ? "customTitle" : nullptr;
      if (!key) continue;
      auto value = doc->find(key);
      if (value == doc->end() || !value->is_string()) continue;
      std::string candidate(text::trim(value->get_ref<const std::string&>(), text::Blanks::Unicode));
      if (!candidate.empty() && candidate != fallback && spawn_safe_name(candidate)) title = std::move(candidate);
    }
    if (title) return title;
  }
  return std::nullopt;
}

}  // namespace jiv::wake_name
