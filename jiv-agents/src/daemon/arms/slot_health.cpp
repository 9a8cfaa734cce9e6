#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/arms/arm_rows.h"
#include "daemon/arms/slot_cutover.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::slot_cutover {

namespace fs = std::filesystem;

namespace {

using Map = nlohmann::ordered_json;

constexpr std::string_view kGood[] = {"fresh", "refreshed", "slot-owner", "live-owner"};
constexpr std::string_view kBad[] = {"record-missing", "unproven", "dead"};

bool in(std::string_view v, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}
bool is_bad(const Map& v) { return v.is_string() && in(v.get_ref<const std::string&>(), kBad); }

Map read_map(const fs::path& file) {
  auto text = safe_read::read_regular(file, std::size_t{1} << 20);
  if (!text) return Map::object();
  auto v = Map::parse(*text, nullptr, false);
  return v.is_object() ? v : Map::object();
}

}  // namespace

void run_health_tick(const fs::path& agents_home, const fs::path& config_root, const HealthLookup& health,
                     const Pager& pager) {
  const auto slots = shared_slot_ids(config_root);
  const auto home = paths::AgentsHome::at(agents_home);
  daemon_arms::ensure_home(home);
  const fs::path file = agents_home / "slot-login-health.json";
  Map map = read_map(file);
  std::uint64_t answered = 0, pages = 0;
  bool changed = false;
  for (const auto& id : slots) {
    auto value = health(id);
    if (!value) continue;
    ++answered;
    if (!in(*value, kGood) && !in(*value, kBad)) continue;
    const bool was_bad = map.contains(id) && is_bad(map[id]);
    if (in(*value, kBad) && !was_bad) {
      pager("claude account login needed",
            fmt::format("{} cannot take over the Claude slot: its saved login is dead. Run: jiv config accounts use {}",
                        id, id));
      ++pages;
    }
    if (!map.contains(id) || map[id] != *value) {
      map[id] = *value;
      changed = true;
    }
  }
  if (changed) (void)atomic_file::write_file_atomic(file, map.dump());
  std::string bad;
  for (auto it = map.begin(); it != map.end(); ++it)
    if (is_bad(*it)) bad += (bad.empty() ? "" : ",") + it.key();
  if (bad.empty()) bad = "none";
  daemon_arms::journal_tick(home, "slot_login_health", pages,
                            answered == 0 ? std::optional<std::string>("nothing_checked") : std::nullopt,
                            fmt::format("checked {}; bad: {}", answered, bad), static_cast<std::uint64_t>(kPeriod.count()));
}

}  // namespace jiv::slot_cutover
