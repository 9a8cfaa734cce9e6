#include "loops/tick_ledger/tick_ledger.h"

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"

namespace jiv::tick_ledger {

std::vector<std::filesystem::path> journals(const paths::AgentsHome& home) {
  std::vector<std::filesystem::path> out{home.events_jsonl()};
  std::filesystem::path parent = home.path().parent_path();
  if (parent.empty()) parent = home.path();
  std::filesystem::path second = parent / "events.jsonl";
  if (second != out.front()) out.push_back(std::move(second));
  return out;
}

nlohmann::ordered_json tick_data(const std::string& arm, const std::string& scheduler, std::uint64_t acted,
                                 const std::optional<std::string>& skip_reason,
                                 const std::optional<std::string>& detail, std::uint64_t interval_s) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["arm"] = arm;
  d["scheduler"] = scheduler;
  d["acted"] = acted;
  d["interval_s"] = interval_s;
  d["skip_reason"] = skip_reason ? nlohmann::ordered_json(*skip_reason) : nlohmann::ordered_json(nullptr);
  d["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
  return d;
}

}  // namespace jiv::tick_ledger
