/*
 * Sorts lead rows into territories ruled by several live rows and roles left on ended ones, then
 * explains each leftover role and renders the report lines. read_team_splits produces the stale
 * roles; dead_call_readings joins each back to a registry row and reads its transcript for an
 * unanswered tool call; team_split_fields matches those readings to the roles by name. The split
 * and the join are given the same death test, verdict_dead, so they judge orphaned rows alike. A
 * reading that fails becomes an Unreadable with its reason, and the role still gets its line.
 */
#include "teams/team_split/team_split.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/tail/tail.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_drive.h"
#include "registry/row/row_verdict.h"
#include "registry/select/agent_ref.h"
#include "registry/state/validate.h"
#include "session/truth/interrupt_classify.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::team_split {

namespace {

// Enough of a transcript's end to hold the last turn's calls and results.
constexpr std::size_t kTailBytes = 1u << 20;

// Any verdict other than Dead, an undecided one included, counts as not dead, so a row is not
// called stale on doubt.
bool verdict_dead(const state::RegistryEntry& row) {
  return row_verdict::jiv_verdict(row).kind == row_verdict::Kind::Dead;
}

// The territory a row leads, or nothing for a row without a real role scope.
std::optional<std::string> row_territory(const state::RegistryEntry& row) {
  if (!row.role_scope) return std::nullopt;
  // The key, not the raw scope, identifies a territory: "a,b" and " b , a " give the same one.
  std::string key = lead_state::territory_key(*row.role_scope);
  // A scope of only commas or blanks has an empty key; letting it through would group unrelated
  // rows under one nameless territory.
  if (key.empty()) return std::nullopt;
  return key;
}

// The instant a call was made, in whole milliseconds, when its stamp carries an offset.
std::optional<std::int64_t> call_ms(const std::string& stamp) {
  auto at = time_text::parse_rfc3339(stamp);
  // An unparsable stamp only means the call cannot be dated; dead_call_in still reports the call.
  if (!at) return std::nullopt;
  return std::chrono::floor<std::chrono::milliseconds>(at->time_since_epoch()).count();
}

}  // namespace

bool row_has_ended(const state::RegistryEntry& row) { return agent_ref::has_ended(row, verdict_dead); }

TeamSplits read_team_splits(const std::vector<state::RegistryEntry>& rows) {
  // An ordered map, so the loop over it emits the splits in key order without a sort.
  std::map<std::string, std::vector<std::string>> live;
  TeamSplits out;
  for (const auto& row : rows) {
    auto key = row_territory(row);
    if (!key) continue;
    if (row_has_ended(row))
      out.stale.push_back({row.name, *key, std::string(state::status_word(row.status)), row.harness_session_id});
    else
      live[*key].push_back(row.name);
  }
  for (auto& [scope, names] : live) {
    // Counts rows, not distinct names: two live rows both named "same" are a split.
    if (names.size() < 2) continue;
    std::stable_sort(names.begin(), names.end());
    out.splits.push_back({scope, std::move(names)});
  }
  // Rows equal in both territory and name keep their registry order, because the sort is stable.
  std::stable_sort(out.stale.begin(), out.stale.end(), [](const StaleRole& a, const StaleRole& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    return a.name < b.name;
  });
  return out;
}

Join terminal_join(const std::vector<state::RegistryEntry>& rows, const StaleRole& role) {
  // The presence of an id decides, not its content: an empty stored id is still looked up as an id
  // and does not fall back to the name.
  const auto ref = role.session_id ? agent_ref::AgentRef::id(*role.session_id) : agent_ref::AgentRef::name(role.name);
  // Live rows are filtered out, so a running agent that has taken over the name is neither
  // returned nor makes the match ambiguous.
  const auto got = agent_ref::resolve(rows, ref, agent_ref::ended_only(verdict_dead));
  switch (got.kind) {
    case agent_ref::Resolved::Kind::Unique:
      return {Join::Kind::Found, got.row};
    case agent_ref::Resolved::Kind::Ambiguous:
      return {Join::Kind::Ambiguous, nullptr};
    case agent_ref::Resolved::Kind::Missing:
      break;
  }
  return {};
}

DeadCallReading dead_call_in(const std::filesystem::path& projects, const state::RegistryEntry& row,
                             std::optional<std::int64_t> boot_ms) {
  // Older rows carry the harness as their legacy provider name.
  const std::string harness = state::effective_harness(row);
  // The checks run before the file is touched, and each gives its own reason, which ends up in the
  // report line.
  if (harness != "claude") return Unreadable{fmt::format("no tool-call reader for harness {}", harness)};
  if (!row.harness_session_id || row.harness_session_id->empty()) return Unreadable{"row carries no session id"};
  const std::string& session = *row.harness_session_id;
  auto path = claude_drive::find_transcript_in(projects, session);
  if (!path) return Unreadable{fmt::format("no transcript for session {}", session)};
  // Whole lines only: a record cut by the window's start is not read as a call.
  const std::string tail = tail::tail_text(*path, kTailBytes);
  // An empty transcript lands here too, so it is reported as unreadable and not as quiet.
  if (tail.empty()) return Unreadable{"transcript tail unreadable"};
  auto open = interrupt_classify::trailing_open_call(tail);
  if (!open) return Quiet{};
  OpenCall call{session, open->name, open->timestamp.value_or("an unrecorded time"), std::nullopt};
  if (boot_ms && open->timestamp) {
    auto at = call_ms(*open->timestamp);
    // Strictly earlier: a call in the same millisecond as the boot gets no boot clause.
    if (at && *at < *boot_ms) {
      const auto boot = std::chrono::system_clock::time_point(std::chrono::milliseconds(*boot_ms));
      // Rounded down for display after the comparison in milliseconds, so a boot at 08:30:15.500
      // is shown as 08:30:15.
      call.before_boot = time_text::rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(boot));
    }
  }
  return call;
}

DeadCallReading dead_call(const state::RegistryEntry& row, std::optional<std::int64_t> boot_ms) {
  return dead_call_in(claude_drive::claude_projects_dir(), row, boot_ms);
}

std::map<std::string, DeadCallReading> dead_call_readings(const std::vector<state::RegistryEntry>& rows,
                                                          const std::vector<StaleRole>& stale,
                                                          std::optional<std::int64_t> boot_ms) {
  std::map<std::string, DeadCallReading> out;
  for (const auto& role : stale) {
    const Join join = terminal_join(rows, role);
    // Stands unless one of the two checks below replaces it, so a failed join still leaves an
    // entry for the role.
    DeadCallReading reading = Unreadable{"teamed row not found in the registry"};
    if (join.kind == Join::Kind::Ambiguous) reading = Unreadable{"teamed row name ambiguous in the registry"};
    // Found is the only outcome that carries a row, so the pointer is dereferenced only here.
    if (join.kind == Join::Kind::Found) reading = dead_call(*join.row, boot_ms);
    // Overwrites an earlier role of the same name, where emplace would keep the first.
    out.insert_or_assign(role.name, std::move(reading));
  }
  return out;
}

SplitLines team_split_fields(const TeamSplits& splits, const std::map<std::string, DeadCallReading>& readings) {
  SplitLines out;
  for (const auto& s : splits.splits)
    out.splits.push_back(
        fmt::format("DOUBLE RULED {} held by {} live rows ({})", s.scope, s.leads.size(), fmt::join(s.leads, ", ")));
  for (const auto& r : splits.stale) {
    auto found = readings.find(r.name);
    // Null means the caller supplied no reading for this name, which is allowed.
    const DeadCallReading* reading = found == readings.end() ? nullptr : &found->second;
    if (const auto* call = reading ? std::get_if<OpenCall>(reading) : nullptr) {
      const std::string boot = call->before_boot ? ", before the last boot at " + *call->before_boot : "";
      out.stale.push_back(fmt::format(
          "stale team {} on {} (stored status {}): session {} stopped inside a {} call made at {}{}; jiv agents "
          "resume {} relaunches it, jiv agents rm {} drops the row and its team",
          r.scope, r.name, r.status, call->session, call->tool, call->called_at, boot, r.name, r.name));
    } else if (const auto* bad = reading ? std::get_if<Unreadable>(reading) : nullptr) {
      out.stale.push_back(
          fmt::format("stale team {} on {} (stored status {}); jiv agents rm {} (tool-call reading: {})", r.scope,
                      r.name, r.status, r.name, bad->reason));
    } else {
      // Reached both for a Quiet reading and for no reading at all.
      out.stale.push_back(
          fmt::format("stale team {} on {} (stored status {}); jiv agents rm {}", r.scope, r.name, r.status, r.name));
    }
  }
  return out;
}

}  // namespace jiv::team_split
