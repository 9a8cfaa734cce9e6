#include "lead/termination/history_scan.h"

#include <nlohmann/json.hpp>

namespace jiv::lead_history {

Result<nlohmann::json, std::string> scan_scopes(const std::vector<std::filesystem::path>&,
                                                const std::optional<std::string>&) {
  return nlohmann::json{{"events", nlohmann::json::array()}};
}

std::optional<std::filesystem::path> hygiene_transcript_for_holder(const std::string&, const std::string&) {
  return std::nullopt;
}

}  // namespace jiv::lead_history
