#include "lead/termination/history_scan.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"

namespace jiv::lead_history {

Result<nlohmann::json, std::string> scan_scopes(const std::vector<std::filesystem::path>&,
                                                const std::optional<std::string>&) {
  return nlohmann::json{{"events", nlohmann::json::array()}};
}

std::optional<std::filesystem::path> hygiene_transcript_for_holder(const std::string& harness,
                                                                   const std::string& session) {
  if (session.empty()) return std::nullopt;
  if (harness == "claude") return claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), session);
  if (harness != "codex") return std::nullopt;
  const auto home = codex_store::codex_home();
  if (!home) return std::nullopt;
  std::vector<std::filesystem::path> found;
  for (const auto& entry : codex_store::sessions_tree(*home / "sessions"))
    if (entry.name.rfind("rollout-", 0) == 0 && entry.name.find(session) != std::string::npos)
      found.push_back(entry.path);
  // Listing order is the file system's; the least path is the same on every run.
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

}  // namespace jiv::lead_history
