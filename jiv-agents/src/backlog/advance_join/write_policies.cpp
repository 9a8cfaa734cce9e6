/*
 * Builds one JSON record per requested band, saying whether its writes can be limited to its own
 * files. The waves' surfaces are merged by band, a partition over exact paths then groups the
 * bands that collide, and the verdict is picked from both results. The two lists are filled only
 * for an enforced band and otherwise stay null.
 */
#include "backlog/advance_join/write_policies.h"

#include <set>

#include "backlog/collision/collision.h"

namespace jiv::backlog::advance_join {

using Json = nlohmann::ordered_json;

std::map<std::string, Json> write_policies(const PlanGraph& g, const std::vector<std::string>& bands) {
  // What any worker writes while building, whichever band it works.
  static const char* const kAlwaysWritable[] = {".git/", ".jiv/", "target/", "node_modules/", ".venv/", "__pycache__/"};
  std::map<std::string, std::set<std::string>> band_surfaces;
  // The two vectors are parallel, so the loop stops at the shorter one. A wave with no band is
  // skipped and feeds no list.
  for (std::size_t i = 0; i < g.waves.size() && i < g.difficulties.size(); ++i) {
    if (g.difficulties[i].empty() || g.waves[i].empty()) continue;
    auto& set = band_surfaces[g.difficulties[i]];
    for (const auto& task : g.waves[i])
      if (auto s = g.surfaces.find(task); s != g.surfaces.end()) set.insert(s->second.begin(), s->second.end());
  }
  std::vector<collision::PartitionItem> items;
  for (const auto& [band, surfaces] : band_surfaces) items.push_back({band, surfaces});
  // Exact paths only: two files under one shared directory do not collide here.
  const auto parts = collision::partition(items, {});

  std::map<std::string, Json> out;
  for (const auto& band : bands) {
    if (out.count(band)) continue;
    Json record{{"band", band}, {"verdict", "enforced"}, {"allow_write", nullptr}, {"deny_edit", nullptr}};
    auto own = band_surfaces.find(band);
    bool overlapping = false;
    // A group of one is a band alone; only a second member makes it a collision.
    for (const auto& group : parts.groups)
      if (group.count(band) && group.size() >= 2) overlapping = true;
    if (own == band_surfaces.end() || own->second.empty() || parts.without_paths.count(band)) {
      record["verdict"] = "unevaluated";
    } else if (overlapping) {
      record["verdict"] = "overlapping";
    } else {
      Json allow = Json::array();
      for (const auto& s : own->second) allow.push_back(s);
      for (const char* s : kAlwaysWritable) allow.push_back(s);
      // Bands that nobody asked about still count here. Paths are compared as spelled, and one
      // this band also names is left out.
      std::set<std::string> denied;
      for (const auto& [other, surfaces] : band_surfaces)
        if (other != band)
          for (const auto& s : surfaces)
            if (!own->second.count(s)) denied.insert(s);
      record["allow_write"] = std::move(allow);
      record["deny_edit"] = Json(std::vector<std::string>(denied.begin(), denied.end()));
    }
    out.emplace(band, std::move(record));
  }
  return out;
}

}  // namespace jiv::backlog::advance_join
