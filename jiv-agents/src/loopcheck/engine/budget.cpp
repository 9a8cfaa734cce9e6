/*
 * Decides whether a session has used up its minutes or its dollars. check_budget takes each cap
 * from the manifest first and otherwise from the settings for attended or unattended sessions, and
 * tests time before cost. The ledger is read only when a cost cap and a session identity both
 * exist. A malformed cap returns at once as reached, with a line on stderr and no cap value.
 */
#include "loopcheck/engine/budget.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/time_text/time_text.h"
#include "os/safe_read/safe_read.h"

namespace jiv::loopcheck {

namespace settings {

double session_cost_from_ledger(const std::filesystem::path& ledger, std::string_view identity) {
  auto text = safe_read::read_regular(ledger, std::size_t{64} << 20);
  if (!text) return 0;
  // The false argument makes bad JSON come back as a discarded value instead of an exception.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return 0;
  double sum = 0;
  for (const auto& row : j) {
    if (!row.is_object()) continue;
    auto matches = [&](const char* key) {
      auto it = row.find(key);
      return it != row.end() && it->is_string() && it->get<std::string>() == identity;
    };
    // One test for both keys, so a row whose two ids both match is added only once.
    if (!matches("jiv_id") && !matches("session_id")) continue;
    auto cost = row.find("cost_usd");
    if (cost != row.end() && cost->is_number()) sum += cost->get<double>();
  }
  return sum;
}

}  // namespace settings

namespace budget {

namespace {

void malformed(const std::string& raw) {
  std::fprintf(stderr, "loop-check: malformed budget cap '%s' - failing closed; fix the config\n", raw.c_str());
}

}  // namespace

Verdict check_budget(const settings::Manifest& m, const settings::BudgetSettings& s, std::int64_t now_ms,
                     const std::filesystem::path& ledger) {
  using K = Verdict::Kind;
  // A cap present in the manifest replaces the settings cap even when it is the looser one.
  const auto& wall = m.budget_wall_clock_cap_minutes.present()
                         ? m.budget_wall_clock_cap_minutes
                         : (m.attended ? s.attended_wall_clock : s.unattended_wall_clock);
  if (wall.malformed) {
    malformed(*wall.malformed);
    return {K::wall_clock, 0, 0, std::nullopt};
  }
  if (wall.value && m.created_at) {
    if (auto created = time_text::parse_rfc3339(*m.created_at)) {
      std::int64_t created_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(created->time_since_epoch()).count();
      // Integer division drops part minutes: 119,999 ms counts as 1, so a cap of 2 is reached at
      // 120,000 ms. A creation time in the future is clamped to 0, because a negative value cast
      // to unsigned would exceed any cap.
      std::int64_t minutes = (now_ms - created_ms) / 1000 / 60;
      auto elapsed = static_cast<std::uint64_t>(minutes < 0 ? 0 : minutes);
      if (elapsed >= *wall.value) return {K::wall_clock, elapsed, 0, static_cast<double>(*wall.value)};
    }
  }
  // Cost has a third level that time lacks, the general budget_cap.
  const auto& cost_cap = m.budget_cost_cap_usd.present()
                             ? m.budget_cost_cap_usd
                             : (m.attended ? s.attended_cost : s.unattended_cost).present()
                                   ? (m.attended ? s.attended_cost : s.unattended_cost)
                                   : s.budget_cap;
  if (cost_cap.malformed) {
    malformed(*cost_cap.malformed);
    return {K::cost, 0, 0, std::nullopt};
  }
  if (!cost_cap.value || !m.session_identity) return {};
  double cost = settings::session_cost_from_ledger(ledger, *m.session_identity);
  // Reaching the cap is enough, so a cap of 0 stops a session that has spent nothing.
  if (cost >= *cost_cap.value) return {K::cost, 0, cost, *cost_cap.value};
  return {};
}

}  // namespace budget

}  // namespace jiv::loopcheck
