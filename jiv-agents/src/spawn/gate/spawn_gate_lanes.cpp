// The lead share and the succession test: how many workers a lead may hold,
// and whether a spawn takes over its calling lead's row.
#include "spawn/gate/spawn_gate_lanes.h"

#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "fleet/capacity/capacity.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "spawn/gate/axes.h"
#include "teams/settle/team_settle.h"

namespace jiv::spawn_gate_lanes {

namespace fs = std::filesystem;
using json_text::Json;

namespace {


// Keeps a long list short in the refusal text: at most five names joined by ", ", then "..." only
// when there are more. Seven names u1 to u7 give "u1, u2, u3, u4, u5...", exactly five get no
// dots, and an empty list gives an empty string.
std::string first_names(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size() && i < 5; ++i) joined += (i ? ", " : "") + names[i];
  return joined + (names.size() > 5 ? "..." : "");
}

}  // namespace

// An unreadable registry yields a reading with no field set, which differs from a count of zero:
// check_lead_share treats it as no ground to refuse.
ShareReading share_reading(const fs::path& registry, std::uint32_t effective_cap,
                           const std::optional<std::string>& lead_session) {
  auto reg = registry_read::load(registry);
  if (!reg) return {};
  // A set, so two lead rows on one session count as one lead. A lead drops out of the count at
  // PermanentDead, not merely when it stops being live.
  std::set<std::string> leads;
  std::vector<std::string> held, unattributed;
  for (const auto& row : reg->agents) {
    if (row.role_level && row.status != state::AgentStatus::PermanentDead && row.harness_session_id &&
        !row.harness_session_id->empty())
      leads.insert(*row.harness_session_id);
  }
  // Lead rows are skipped, so a lead never uses up its own share. A live worker spawned by some
  // other session goes into neither list.
  for (const auto& row : reg->agents) {
    if (row.role_level || !state::is_live(row.status)) continue;
    if (!row.spawned_by_session)
      unattributed.push_back(row.name);
    else if (lead_session && *row.spawned_by_session == *lead_session)
      held.push_back(row.name);
  }
  ShareReading r;
  r.leads = static_cast<std::uint32_t>(leads.size());
  // Whole-number division with a floor of one: cap 10 over 3 leads gives 3, cap 2 over 5 leads
  // gives 0 and is raised to 1. The empty test also keeps the division from running with zero
  // leads.
  r.share = leads.empty() ? 1u : std::max<std::uint32_t>(1u, effective_cap / *r.leads);
  // Counted before the next line moves the list away.
  r.held = static_cast<std::uint32_t>(held.size());
  r.held_rows = std::move(held);
  r.unattributed = std::move(unattributed);
  return r;
}

std::optional<Refusal> check_lead_share(const fs::path& registry, const capacity::Effective& cap,
                                        const std::optional<std::string>& lead_session) {
  if (!lead_session || lead_session->empty()) return std::nullopt;
  auto r = share_reading(registry, cap.max_live, lead_session);
  if (!r.leads || !r.share || !r.held) return std::nullopt;
  // The worker about to be spawned is not in `held` yet, so reaching the share already refuses:
  // with share 3, two held may spawn a third, three held may not.
  if (*r.held < *r.share) return std::nullopt;
  std::string line = fmt::format(
      "spawn-gate: lead {} holds {} of {} across {} leads (share {}); refusing to spawn -- waiting cannot help while "
      "your own workers hold the share (--force to bypass)",
      lead_session->substr(0, 8), *r.held, cap.clause(), *r.leads, *r.share);
  line += spawn_gate::held_rows_suffix(r.held_rows);
  // These rows are reported but not charged to the lead; they play no part in the decision above.
  if (r.unattributed && !r.unattributed->empty())
    line += fmt::format("; {} live row(s) name nobody and sit in the unattributed bucket ({})", r.unattributed->size(),
                        first_names(*r.unattributed));
  std::fprintf(stderr, "%s\n", line.c_str());
  Json names = Json::array();
  for (const auto& n : r.held_rows.value_or(std::vector<std::string>{})) names.push_back(n);
  // The refusal has no receipt. Its event carries the full session id, while the stderr line shows
  // just the first eight characters.
  return Refusal::with_receipt(80, std::nullopt)
      .ev("reason", "lead_share")
      .ev("lead", *lead_session)
      .ev("held", *r.held)
      .ev("share", *r.share)
      .ev("max_live", cap.max_live)
      .ev("leads", *r.leads)
      .ev("held_rows", std::move(names));
}

Result<std::string, std::string> succession_replaces(const std::vector<state::RegistryEntry>& rows,
                                                     const std::optional<std::string>& caller_session,
                                                     const std::string& scope) {
  if (!caller_session || caller_session->empty()) return Err(std::string("no_caller"));
  // Compares optionals directly, which relies on the guard above: with an unset `caller_session`,
  // a row without session ids would compare equal.
  auto matches = [&](const state::RegistryEntry& row) {
    return row.harness_session_id == caller_session || row.cc_session_id == caller_session;
  };
  const state::RegistryEntry* caller = nullptr;
  // Keeps scanning after the first match so that a second row on the same session is caught as
  // ambiguous. Row status is not looked at here, so "caller_not_live" means that none of the given
  // rows matched.
  for (const auto& row : rows) {
    if (!matches(row)) continue;
    if (caller) return Err(std::string("caller_ambiguous"));
    caller = &row;
  }
  if (!caller) return Err(std::string("caller_not_live"));
  Json encoded = Json::array();
  try {
    for (const auto& row : rows) encoded.push_back(state::encode_entry(row));
  } catch (const std::exception&) {
    return Err(std::string("settle_unreadable"));
  }
  Json request = Json::object();
  request["scope"] = scope;
  request["rows"] = std::move(encoded);
  request["succession"] = true;
  request["proposed_name"] = "";
  request["slot_probe"] = true;
  request["caller"] = Json{{"kind", "agent"}, {"name", caller->name}};
  auto answer = team_settle::resolve(request);
  if (!answer) return Err(std::string("settle_unreadable"));
  const Json& a = *answer;
  // Succession holds only if exactly one name is to be vacated and it is the caller's. An answer
  // that vacates two rows, or one other row, falls through to "caller_not_sole_holder".
  if (a.is_object()) {
    auto outcome = a.find("outcome");
    auto vacate = a.find("vacate");
    if (outcome != a.end() && *outcome == "succeeded" && vacate != a.end() && vacate->is_array() &&
        vacate->size() == 1 && (*vacate)[0].is_string() && (*vacate)[0].get<std::string>() == caller->name)
      return caller->name;
  }
  return Err(std::string("caller_not_sole_holder"));
}

}  // namespace jiv::spawn_gate_lanes
