/*
 * Ranks ids by wins minus losses over a list of verdicts. The first pass drops repeated ids and
 * opens a tally for each distinct one, the second counts verdicts, and a sort then fixes the order
 * of the records. The tallies must exist before the verdicts are read, because a verdict counts
 * only when both its names are found there.
 */
#include "backlog/triage/copeland.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace jiv::backlog::triage {

std::vector<Json> copeland_rank(const std::vector<std::string>& ids, const std::vector<Json>& verdicts,
                                const std::optional<TieBreaks>& ties) {
  struct Tally {
    int64_t wins = 0, losses = 0;
  };
  std::vector<std::string> distinct;
  std::unordered_map<std::string, Tally> tally;
  for (const auto& id : ids)
    if (tally.emplace(id, Tally{}).second) distinct.push_back(id);
  for (const Json& v : verdicts) {
    if (!v.is_object()) continue;
    auto w = v.find("winner"), l = v.find("loser");
    if (w == v.end() || l == v.end() || !w->is_string() || !l->is_string()) continue;
    const auto& winner = w->get_ref<const std::string&>();
    const auto& loser = l->get_ref<const std::string&>();
    // A self-verdict would leave the net unchanged but still raise both counts.
    if (winner == loser) continue;
    auto tw = tally.find(winner), tl = tally.find(loser);
    if (tw == tally.end() || tl == tally.end()) continue;
    ++tw->second.wins;
    ++tl->second.losses;
  }
  static const TieBreak kNone;
  auto tie = [&](const std::string& id) -> const TieBreak& {
    if (!ties) return kNone;
    auto it = ties->find(id);
    return it == ties->end() ? kNone : it->second;
  };
  // The ids are distinct, so the final comparison never ties and an unstable sort still gives one
  // repeatable order. Each id already has a tally, so the lookups insert nothing while sorting.
  std::sort(distinct.begin(), distinct.end(), [&](const std::string& a, const std::string& b) {
    const Tally &ta = tally[a], &tb = tally[b];
    const int64_t na = ta.wins - ta.losses, nb = tb.wins - tb.losses;
    if (na != nb) return na > nb;
    const TieBreak &xa = tie(a), &xb = tie(b);
    if (xa.priority_rank != xb.priority_rank) return xa.priority_rank < xb.priority_rank;
    if (xa.created != xb.created) return xa.created < xb.created;
    return a < b;
  });
  std::vector<Json> out;
  for (const auto& id : distinct) {
    const Tally& t = tally[id];
    Json r = Json::object();
    r["id"] = id;
    r["wins"] = t.wins;
    r["losses"] = t.losses;
    r["net"] = t.wins - t.losses;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace jiv::backlog::triage
