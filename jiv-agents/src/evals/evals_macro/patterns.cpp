/*
 * Counts pattern keys into a leaderboard and scores which other patterns come before a target's
 * hits in the same session. Positions have two levels: the session index lists row indices per
 * session, and a hit is a session with a position in that list. Scoring goes through BaseRates,
 * which holds one key pointer per row, so it compares pointers instead of building keys again.
 * Rows, index and rates must therefore describe the same rows in the same order. Rows should be
 * sorted by time beforehand, since windows and first and last occurrences follow their order.
 */
#include "evals/evals_macro/patterns.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace jiv::evals_macro {

namespace {

using Hit = std::pair<std::string, std::size_t>;  // session, position in its list

// Hits come out in index order with positions ascending, which is the order the drill-down's
// stable sort keeps for equal times.
std::vector<Hit> hits_of(const std::vector<Row>& rows, const SessionIndex& sessions, std::string_view target,
                         bool all) {
  std::vector<Hit> hits;
  for (const auto& [session, list] : sessions)
    for (std::size_t pos = 0; pos < list.size(); ++pos)
      if (rows[list[pos]].has_pattern(target, all)) hits.emplace_back(session, pos);
  return hits;
}

// The first position of the up to `window` rows before `pos`.
std::size_t window_start(std::size_t pos, std::uint64_t window) {
  // Both values are unsigned, so they are compared before subtracting: position 2 with window 20
  // starts at 0, position 25 at 5.
  return pos > window ? pos - static_cast<std::size_t>(window) : 0;
}

double round4(double x) { return std::round(x * 10000.0) / 10000.0; }

Json optional_text(const std::optional<std::string>& t) { return t ? Json(*t) : Json(); }

}  // namespace

Leaderboard build_leaderboard(const std::vector<Row>& rows, bool all) {
  std::map<std::string, EntryAcc> accs;
  std::vector<std::string> labels;
  for (const Row& row : rows) {
    auto key = row.pattern(all);
    if (!key) continue;
    auto [it, added] = accs.try_emplace(*key);
    // Each key is listed once, on its first insertion; the overload that sorts would throw on a
    // repeated label.
    if (added) labels.push_back(*key);
    EntryAcc& acc = it->second;
    ++acc.count;
    if (row.session)
      acc.sessions.insert(*row.session);
    else
      ++acc.unassigned;
    if (row.node) acc.nodes.insert(*row.node);
    // A null time is replaced by the next occurrence's, whereas last_seen takes each occurrence's
    // value as it comes, null included.
    if (acc.first_seen.is_null()) acc.first_seen = row.ts;
    acc.last_seen = row.ts;
  }
  return build_leaderboard(std::move(accs), labels);
}

BaseRates base_rates(const std::vector<Row>& rows, bool all) {
  BaseRates rates;
  rates.key_of.reserve(rows.size());
  for (const Row& row : rows) {
    auto key = row.pattern(all);
    if (!key) {
      // The null entry keeps key_of parallel to the rows, so a row index is valid in both.
      rates.key_of.push_back(nullptr);
      continue;
    }
    ++rates.keyed;
    auto it = rates.per_key.try_emplace(std::move(*key), 0).first;
    ++it->second;
    rates.key_of.push_back(&it->first);  // map keys stay where they are
  }
  // The pointers outlive the return because a moved std::map keeps its nodes. In a copy of the
  // struct they would still lead into the source's map.
  return rates;
}

std::vector<Json> suspects_for_pattern(const std::vector<Row>& rows, const SessionIndex& sessions,
                                       std::string_view target, std::uint64_t window, bool all) {
  // Without sessions there are no hits, so the count over all rows is spared.
  if (sessions.empty()) return {};
  return suspects_for_pattern(sessions, target, window, base_rates(rows, all));
}

std::vector<Json> suspects_for_pattern(const SessionIndex& sessions, std::string_view target, std::uint64_t window,
                                       const BaseRates& rates) {
  // A target no row is keyed by has no hits.
  auto target_entry = rates.per_key.find(target);
  if (target_entry == rates.per_key.end()) return {};
  // Each key exists once in per_key, so equal addresses in key_of mean equal patterns.
  const std::string* target_key = &target_entry->first;

  std::vector<Hit> hits;
  for (const auto& [session, list] : sessions)
    for (std::size_t pos = 0; pos < list.size(); ++pos)
      if (rates.key_of[list[pos]] == target_key) hits.emplace_back(session, pos);
  if (hits.empty()) return {};
  // These views, and those in Seen below, point into the strings held by `hits`, which must not be
  // changed from here on.
  std::set<std::string_view> hit_sessions;
  for (const auto& [session, pos] : hits) hit_sessions.insert(session);
  // Counts sessions with a hit, not hits: three hits in one session weigh as one.
  const double p = static_cast<double>(hit_sessions.size());

  struct Seen {
    std::set<std::string_view> sessions;
    std::uint64_t count = 0;
  };
  std::unordered_map<const std::string*, Seen> seen;
  for (const auto& [session, pos] : hits) {
    const std::vector<std::size_t>& list = sessions.find(session)->second;
    for (std::size_t k = window_start(pos, window); k < pos; ++k) {
      const std::string* key = rates.key_of[list[k]];
      // Rows without a key and further hits of the target are skipped, yet they still use up
      // places in the window.
      if (key == nullptr || key == target_key) continue;
      Seen& s = seen[key];
      s.sessions.insert(session);
      // A row within the windows of two hits counts twice here, while its session enters the set
      // once.
      ++s.count;
    }
  }

  std::vector<Json> candidates;
  for (const auto& [key, s] : seen) {
    // A precursor seen in a single session is dropped however often it occurs there.
    if (s.sessions.size() < 2) continue;
    const double base = static_cast<double>(rates.per_key.find(*key)->second) / static_cast<double>(rates.keyed);
    // Share of hit sessions preceded by the key, divided by the key's share of keyed rows. With 10
    // keyed rows, 2 of them this key, and both of 2 hit sessions preceded, that is (2/2)/(2/10) =
    // 5.0.
    const double lift = base > 0 ? round4((static_cast<double>(s.sessions.size()) / p) / base) : 0.0;
    Json suspect = Json::object();
    suspect["pattern"] = *key;
    suspect["sessions"] = s.sessions.size();
    suspect["count"] = s.count;
    suspect["lift"] = lift;
    candidates.push_back(std::move(suspect));
  }
  // Every candidate has its own pattern, so the order is whole whatever the
  // order they were found in.
  std::vector<Json> best = suspects_for_pattern(std::move(candidates));
  // The cut comes after sorting, so the best ones remain.
  if (best.size() > kMaxSuspects) best.resize(kMaxSuspects);
  return best;
}

Json entry_json(const std::pair<std::string, EntryAcc>& entry, const std::vector<Row>& rows,
                const SessionIndex& sessions, std::uint64_t window, bool all) {
  // Counts the base rates anew on each call; for many entries, count them once and use the
  // overload below.
  return entry_json(entry, sessions, window, base_rates(rows, all));
}

Json entry_json(const std::pair<std::string, EntryAcc>& entry, const SessionIndex& sessions, std::uint64_t window,
                const BaseRates& rates) {
  const auto& [pattern, acc] = entry;
  Json out = Json::object();
  out["pattern"] = pattern;
  out["count"] = acc.count;
  out["sessions"] = acc.sessions.size();
  out["nodes"] = acc.nodes.size();
  out["unassigned"] = acc.unassigned;
  out["first_seen"] = acc.first_seen;
  out["last_seen"] = acc.last_seen;
  out["suspects"] = Json(suspects_for_pattern(sessions, pattern, window, rates));
  return out;
}

Json drilldown(const std::vector<Row>& rows, const SessionIndex& sessions, const Leaderboard& board,
               std::string_view topic, std::uint64_t window, bool all) {
  // The session index serves as the groups, since a hit is exactly a (key, position) pair. Sorting
  // before the cut leaves the newest hits.
  std::vector<Hit> hits = drilldown(hits_of(rows, sessions, topic, all), sessions, rows);
  if (hits.size() > kDrilldownHits) hits.resize(kDrilldownHits);
  Json shown = Json::array();
  for (const auto& [session, pos] : hits) {
    const std::vector<std::size_t>& list = sessions.find(session)->second;
    const Row& hit = rows[list[pos]];
    Json chain = Json::array();
    // The bound includes `pos`, so the hit closes its own chain, which holds at most window + 1
    // rows.
    for (std::size_t k = window_start(pos, window); k <= pos; ++k) {
      const Row& row = rows[list[k]];
      Json item = Json::object();
      item["ts"] = row.ts;
      item["type"] = optional_text(row.type);
      item["label"] = optional_text(row.label);
      chain.push_back(std::move(item));
    }
    Json s = Json::object();
    s["session_id"] = session;
    s["node_id"] = optional_text(hit.node);
    s["ts"] = hit.ts;
    s["chain"] = std::move(chain);
    shown.push_back(std::move(s));
  }
  auto pair = std::find_if(board.begin(), board.end(), [&](const auto& p) { return p.first == topic; });
  Json out = Json::object();
  out["pattern"] = topic;
  out["count"] = pair == board.end() ? 0 : pair->second.count;
  out["unassigned"] = pair == board.end() ? 0 : pair->second.unassigned;
  out["sessions"] = std::move(shown);
  // A topic missing from the board gets an empty list without any scoring.
  out["suspects"] = pair == board.end() ? Json::array() : Json(suspects_for_pattern(rows, sessions, topic, window, all));
  return out;
}

}  // namespace jiv::evals_macro
