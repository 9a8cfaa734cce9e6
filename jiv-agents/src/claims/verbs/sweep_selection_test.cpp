/*
 * Runs small lists of claim keys through the sweep selection and compares the keys that remain,
 * order included. The cases set keys, prefix and the all flag against each other to fix which one
 * decides.
 */
#include "claims/verbs/sweep_selection.h"

#include <gtest/gtest.h>

namespace sweep_selection_test {

namespace cv = jiv::claim_verbs;
using Keys = std::vector<std::string>;

std::vector<jiv::claims::ClaimRecord> records(const Keys& keys) {
  std::vector<jiv::claims::ClaimRecord> out;
  for (const auto& k : keys) {
    // Only the key is filled in, as the selection looks at nothing else.
    jiv::claims::ClaimRecord r;
    r.key = k;
    out.push_back(r);
  }
  return out;
}

Keys keys_of(const std::vector<jiv::claims::ClaimRecord>& rs) {
  Keys out;
  for (const auto& r : rs) out.push_back(r.key);
  return out;
}

TEST(SweepSelection, FirstRuleThatAppliesDecides) {
  // Not in key order: the selection keeps the order it is given.
  const Keys store = {"node:2",   "gate:spawn", "dispatch:1", "lane-slot:0", "node",
                      "flight:x", "node:1",     "Node:3",     "dispatcher:9"};
  struct Case {
    const char* what;
    cv::SweepSelection selection;
    Keys want;
  };
  // "node", "Node:3" and "dispatcher:9" are near misses: the default needs the exact lower-case
  // word with its colon. A key that matches nothing still decides, so {"missing"} with all set
  // covers no record. An empty prefix counts as given and matches every key.
  const Case cases[] = {
      {"default: work claims only", {}, {"node:2", "dispatch:1", "node:1"}},
      {"keys exactly, in store order", {{"node:1", "gate:spawn"}, std::nullopt, false}, {"gate:spawn", "node:1"}},
      {"keys are case-sensitive", {{"NODE:2", "node:"}, std::nullopt, false}, {}},
      {"keys win over all", {{"missing"}, std::nullopt, true}, {}},
      {"keys win over a prefix", {{"node:1"}, "gate", false}, {"node:1"}},
      {"a prefix wins over all", {{}, "lane", true}, {"lane-slot:0"}},
      {"a prefix is byte-wise", {{}, "node:", false}, {"node:2", "node:1"}},
      {"an empty prefix takes everything", {{}, "", false}, store},
      {"all", {{}, std::nullopt, true}, store},
  };
  for (const auto& c : cases) EXPECT_EQ(keys_of(cv::select_for_sweep(records(store), c.selection)), c.want) << c.what;
}

TEST(SweepSelection, DefaultSweepOfPlumbingClaimsIsEmpty) {
  EXPECT_TRUE(cv::select_for_sweep(records({"lane-slot:0", "lane-slot:1", "gate:spawn", "gate:x"}), {}).empty());
}

}  // namespace sweep_selection_test
