// The heal status line the watcher's reports end with: the newest heal run as
// the heal journal records it.

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "pr/heal_pid/heal_pid.h"
#include "pr_watch/status/status.h"

namespace jiv::pr_watch::status {

namespace fs = std::filesystem;

namespace {

std::uint64_t unsigned_member(const Json& d, const char* key) {
  auto it = d.is_object() ? d.find(key) : d.end();
  if (!d.is_object() || it == d.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

std::string heal_readout(bool armed, const fs::path& journal) {
  if (!armed) return "Heal: unarmed (auto_heal.enabled=false; arm with: jiv config set auto_heal.enabled true)";
  const std::string never = "Heal: armed; never ran";
  (void)event_store::import_all(journal);
  event_store::EventQuery q;
  q.types = {"pr_heal_tick"};
  auto rows = event_store::query_events(journal, q);
  if (!rows || rows->empty()) return never;
  auto env = json_text::parse(rows->back().line);
  if (!env || !env->is_object() || !env->contains("ts") || !(*env)["ts"].is_string()) return never;
  const std::string ts = (*env)["ts"].get<std::string>();
  const Json data = env->contains("data") ? (*env)["data"] : Json::object();

  std::vector<std::string> acted;
  if (auto it = data.is_object() ? data.find("acted_prs") : data.end(); data.is_object() && it != data.end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_number_unsigned()) acted.push_back(std::to_string(n.get<std::uint64_t>()));
  std::string acted_text = acted.empty() ? std::string("acted on nothing") : "acted on PR " + text::join(acted, ", ");

  fs::path dir = journal.parent_path();
  std::vector<std::string> pids;
  for (auto pid : heal_pid::live_pids(dir.empty() ? fs::path(".") : dir)) pids.push_back(std::to_string(pid));
  std::string in_flight = pids.empty() ? std::string("none") : text::join(pids, ",");

  std::string root = "unknown";
  if (data.is_object())
    if (auto it = data.find("root"); it != data.end() && it->is_string()) root = it->get<std::string>();

  std::string age = "age unknown";
  if (auto t = time_text::parse_rfc3339(ts)) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(time_text::now() - *t).count();
    std::int64_t minutes = std::max<std::int64_t>(0, secs / 60);
    age = secs < 86'400 ? fmt::format("{}m ago", minutes) : fmt::format("{}d ago", minutes / 1440);
  }
  return fmt::format("Heal: armed; last run {} ({}, root {}); healed {}, rebased {}, reran {}, escalated {}; {}; in-flight {}",
                     ts, age, root, unsigned_member(data, "healed"), unsigned_member(data, "rebased"),
                     unsigned_member(data, "reran"), unsigned_member(data, "escalated"), acted_text, in_flight);
}

}  // namespace jiv::pr_watch::status
