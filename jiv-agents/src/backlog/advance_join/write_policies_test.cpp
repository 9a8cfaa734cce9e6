// The write policies of a joined plan's bands: their verdicts and lists.
#include "backlog/advance_join/write_policies.h"

#include <gtest/gtest.h>

namespace jiv::backlog::advance_join {
namespace {

using Json = nlohmann::ordered_json;
using S = std::set<std::string>;

// One wave per (band, task, surfaces).
PlanGraph plan(const std::vector<std::tuple<std::string, std::string, S>>& waves) {
  // The surfaces map is keyed by task, so a repeated task name would overwrite the earlier entry.
  // The plans below therefore give each wave its own task name.
  PlanGraph g;
  for (const auto& [band, task, surfaces] : waves) {
    g.waves.push_back({task});
    g.difficulties.push_back(band);
    g.surfaces[task] = surfaces;
  }
  return g;
}

std::string verdict(const std::map<std::string, Json>& m, const std::string& band) {
  return m.at(band)["verdict"].get<std::string>();
}

TEST(WritePolicies, VerdictsOfEachBand) {
  const struct {
    const char* name;
    PlanGraph g;
    std::vector<std::string> bands;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no bands asked", plan({{"low", "a", {"a.cc"}}}), {}, {}},
      {"the empty band", plan({{"low", "a", {"a.cc"}}}), {""}, {{"", "unevaluated"}}},
      {"a band no wave carries", plan({{"low", "a", {"a.cc"}}}), {"high"}, {{"high", "unevaluated"}}},
      {"a band without surfaces", plan({{"low", "a", {}}, {"high", "b", {"b.cc"}}}), {"low"}, {{"low", "unevaluated"}}},
      {"a band of blank paths", plan({{"low", "a", {"./"}}, {"high", "b", {"b.cc"}}}), {"low"}, {{"low", "unevaluated"}}},
      {"one file twice, one through a detour",
       plan({{"low", "a", {"src/x.cc"}}, {"medium", "b", {"src/y/../x.cc"}}, {"high", "c", {"z.cc"}}}),
       {"low", "medium", "high", "low"},
       {{"low", "overlapping"}, {"medium", "overlapping"}, {"high", "enforced"}}},
      {"two files under docs/ do not collide", plan({{"low", "a", {"docs/a.md"}}, {"high", "b", {"docs/b.md"}}}),
       {"low", "high"}, {{"low", "enforced"}, {"high", "enforced"}}},
  };
  for (const auto& c : cases) {
    // The result is a map, so asking for "low" twice must still yield one record. Comparing whole
    // maps also catches a band that is missing or was never requested.
    auto m = write_policies(c.g, c.bands);
    std::map<std::string, std::string> got;
    for (const auto& [band, record] : m) {
      got[band] = record["verdict"];
      if (record["verdict"] != "enforced") {
        // Null differs from an empty array here: an empty deny list is a real answer, as the
        // single-band plan in the next test shows.
        EXPECT_TRUE(record["allow_write"].is_null() && record["deny_edit"].is_null()) << c.name;
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(WritePolicies, TheListsOfAnEnforcedPolicy) {
  // The first two bands spell one file in two ways and collide with each other, not with "high".
  // So "high" stays enforced and must deny both spellings as written.
  auto overlap = write_policies(plan({{"low", "a", {"src/x.cc"}}, {"medium", "b", {"src/y/../x.cc"}},
                                      {"high", "c", {"z.cc", "b.cc"}}, {"", "d", {"free.cc"}}}),
                                {"high"});
  // Comparing the dumped text pins the key order too, along with the sorted own paths coming ahead
  // of the fixed ones.
  EXPECT_EQ(overlap.at("high").dump(),
            R"({"band":"high","verdict":"enforced","allow_write":["b.cc","z.cc",".git/",".jiv/","target/",)"
            R"("node_modules/",".venv/","__pycache__/"],"deny_edit":["src/x.cc","src/y/../x.cc"]})")
      << "a wave without a band adds to no list";
  // Both waves merge into the set {".git/", "a.cc"}. The fixed entries are then appended without a
  // duplicate check, so ".git/" is expected twice.
  auto single = write_policies(plan({{"low", "a", {".git/", "a.cc"}}, {"low", "b", {"a.cc"}}}), {"low"});
  EXPECT_EQ(single.at("low")["allow_write"],
            Json::array({".git/", "a.cc", ".git/", ".jiv/", "target/", "node_modules/", ".venv/", "__pycache__/"}));
  EXPECT_EQ(single.at("low")["deny_edit"], Json::array());
  EXPECT_EQ(verdict(single, "low"), "enforced");
  // Only "high" is requested, yet both other bands supply denied paths, which come out sorted
  // across bands.
  auto shared = write_policies(plan({{"low", "a", {"a.cc", "s.cc"}}, {"high", "b", {"b.cc"}}, {"medium", "c", {"q.cc"}}}),
                               {"high"});
  EXPECT_EQ(shared.at("high")["deny_edit"], Json::array({"a.cc", "q.cc", "s.cc"})) << "every other band, asked or not";
}

}  // namespace
}  // namespace jiv::backlog::advance_join
