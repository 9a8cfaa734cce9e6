#include "fleet/cargo_orphans/cargo_orphans.h"

#include <map>

#include <nlohmann/json.hpp>

#include "claims/store/probes.h"
#include "fleet/test_run/classify.h"

namespace jiv::cargo_orphans {

std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid, const std::vector<census::ProcessRow>& table) {
  std::map<std::uint32_t, std::uint32_t> parent;
  for (const auto& r : table) parent[r.pid] = r.ppid;
  if (!parent.count(pid)) return std::nullopt;
  std::vector<std::uint32_t> chain;
  std::uint32_t at = pid;
  for (int step = 0; step < 32; ++step) {
    const auto up = parent.find(at);
    if (up == parent.end()) break;
    const std::uint32_t p = up->second;
    if (p <= 1) break;
    const auto grand = parent.find(p);
    if (grand == parent.end() || grand->second <= 1) break;
    chain.push_back(p);
    at = p;
  }
  auto entries = nlohmann::ordered_json::array();
  for (std::uint32_t p : chain) {
    const auto probe = claims::probe_pid(p);
    if (probe.kind == claims::PidProbe::Kind::Alive) entries.push_back({p, probe.start_ms});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["owner_chain"] = std::move(entries);
  out["full_suite"] = test_run::full_suite_lane();
  return out;
}

std::optional<nlohmann::ordered_json> owner_metadata(std::uint32_t pid) {
  return owner_metadata(pid, census::process_table());
}

}  // namespace jiv::cargo_orphans
