/*
 * Works out which journal files the control plane's rows may be in, and shapes the JSON of those
 * rows. A new tick's data is built key by key, while a heal row is rewritten as the same row type,
 * with its counters taken through the non-negative integer reader. The functions share no state
 * and open no files.
 */
#include "loops/tick_ledger/tick_ledger.h"

#include <nlohmann/json.hpp>

#include "home/paths/paths.h"

namespace jiv::tick_ledger {

std::vector<std::filesystem::path> journals(const paths::AgentsHome& home) {
  std::vector<std::filesystem::path> out{home.events_jsonl()};
  std::filesystem::path parent = home.path().parent_path();
  // A one-part relative home such as `agents` has an empty parent, so the home stands in and the
  // comparison below drops the duplicate. The root directory is its own parent and also gives one
  // path.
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

std::optional<std::uint64_t> non_negative(const nlohmann::ordered_json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Catches integers stored as signed: an int 5 gives 5, while -3 gives nothing.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

nlohmann::ordered_json heal_tick_as_arm_row(const nlohmann::ordered_json& row) {
  using OJson = nlohmann::ordered_json;
  OJson d = nullptr;
  if (row.is_object())
    if (auto it = row.find("data"); it != row.end()) d = *it;
  if (d.is_object()) {
    auto count = [&](const char* key) -> std::uint64_t {
      auto it = d.find(key);
      // A missing or malformed counter counts as 0, so a damaged row still folds.
      return it != d.end() ? non_negative(*it).value_or(0) : 0;
    };
    const std::uint64_t seen = count("seen"), rebased = count("rebased"), reran = count("reran"),
                        escalated = count("escalated"), still_red = count("still_red");
    // Assigning to a key already there keeps its place in the ordered object; new keys go to the
    // end.
    d["arm"] = "heal";
    // Only a pass that changed something on a PR counts as having acted.
    d["acted"] = rebased + reran + escalated != 0 ? 1 : 0;
    d["scheduler"] = "launchd:local.jiv.pr-watcher";
    d["detail"] = "seen=" + std::to_string(seen) + " rebased=" + std::to_string(rebased) +
                  " reran=" + std::to_string(reran) + " escalated=" + std::to_string(escalated) +
                  " still_red=" + std::to_string(still_red);
  }
  OJson out = OJson::object();
  out["type"] = "control_plane_tick";
  OJson ts = nullptr;
  if (row.is_object())
    if (auto it = row.find("ts"); it != row.end()) ts = *it;
  out["ts"] = std::move(ts);
  out["data"] = std::move(d);
  return out;
}

}  // namespace jiv::tick_ledger
