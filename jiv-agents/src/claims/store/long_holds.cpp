/*
 * Reports flight claims held longer than a threshold, as JSON with both structured rows and
 * ready-made text lines. The command parses its flags and calls long_holds, which supplies the
 * current time to long_holds_at. That function lists the claims, drops the short holds, and adds
 * to each remaining row a request count, a classified state and what a probe of its pid shows.
 * Claim times are in milliseconds, while holds and the threshold are in seconds.
 */
#include "claims/store/long_holds.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/held_requests.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"

namespace jiv::claims::long_holds {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kFlightPrefix = "flight:";

// Rounds down to a single unit: 59 gives 59s, 3599 gives 59m and 7199 gives 1h.
std::string held_text(std::int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m", s / 60);
  return fmt::format("{}h", s / 3600);
}

std::string pid_text(const std::optional<std::int32_t>& pid) { return pid ? std::to_string(*pid) : "None"; }

// Requests are counted only in a directory that still holds the very claim that
// was listed: a flight that changed hands meanwhile starts its own count.
std::uint64_t requests_of(const ClaimRecord& r, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    auto own = claim_store::rows_in(dir, r.key);
    // A directory whose rows cannot be read is passed over, so the count may come out as 0 without
    // failing the report.
    if (!own) continue;
    bool holds = std::any_of(own->begin(), own->end(), [&](const ClaimRecord& o) {
      return o.key == r.key && o.holder == r.holder && o.acquired_at == r.acquired_at;
    });
    if (holds) return count_held_requests(held_requests_file(dir, r.key));
  }
  return 0;
}

std::string observed(const ClaimRecord& r) {
  if (!r.pid) return "unreadable";
  // A pid means something only on its own machine; probing it here could hit an unrelated process.
  if (!is_same_machine(r.host, r.machine_id)) return "off-host";
  switch (probe_pid(*r.pid).kind) {
    case PidProbe::Kind::Alive:
      return "present";
    case PidProbe::Kind::Gone:
      return "absent";
    case PidProbe::Kind::AccessDenied:
      return "unreadable";
  }
  return "unreadable";
}

std::string line_of(const LongHoldRow& row) {
  std::string line = fmt::format("  {}  holder {}  {} ({})  held {}  requests {}", row.key, row.holder, row.state,
                                 row.basis, held_text(row.held_s), row.requests);
  // A pid from the session prover is printed whatever the probe found, and as None if missing.
  // Otherwise it appears only when absent, which implies that there is one, since a missing pid is
  // observed as unreadable.
  if (row.pid_provenance == "session-prover")
    line += fmt::format("  pid {} ({})", pid_text(row.pid), row.pid_observed);
  else if (row.pid_observed == "absent")
    line += fmt::format("  pid {} absent, gate reclaims on next acquire", pid_text(row.pid));
  // A stale claim's expiry is already what its state says.
  if (row.expired && row.state != "stale") line += "  lease expired";
  return line;
}

// An empty optional becomes null, so each row carries the same set of keys.
Json opt_json(const auto& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json LongHoldsReport::to_json() const {
  Json out = Json::object();
  Json rs = Json::array();
  for (const auto& r : rows) {
    Json j = Json::object();
    j["key"] = r.key;
    j["holder"] = r.holder;
    j["pid"] = opt_json(r.pid);
    j["pid_provenance"] = opt_json(r.pid_provenance);
    j["pid_observed"] = r.pid_observed;
    j["state"] = r.state;
    j["basis"] = r.basis;
    j["expired"] = r.expired;
    j["held_s"] = r.held_s;
    j["requests"] = r.requests;
    rs.push_back(std::move(j));
  }
  out["rows"] = std::move(rs);
  out["lines"] = lines;
  return out;
}

Result<LongHoldsReport, std::string> long_holds_at(const std::vector<fs::path>& dirs, std::int64_t min_hold_s,
                                                   std::int64_t now, const Evidence& evidence) {
  JIV_ASSIGN_OR_RETURN(auto listing, list_in_result_with_policy(dirs, kFlightPrefix, true, false));
  std::optional<SessionWitness> witness;
  // Taken once before the loop, so that the rows are judged on the same witness.
  if (evidence.witness_for) witness = evidence.witness_for({});
  ProcessProbe probe = [](std::int64_t pid) { return probe_pid(pid); };
  LongHoldsReport report;
  for (const auto& r : listing.records) {
    // A claim stamped ahead of this clock counts as held for 0 seconds instead of a negative time.
    // Division drops the remainder, so 1999 ms is 1 second.
    std::int64_t held_s = std::max<std::int64_t>(now - r.acquired_at, 0) / 1000;
    // The threshold itself is not long enough: with 900, a hold of 900 seconds is left out and one
    // of 901 is listed.
    if (held_s <= min_hold_s) continue;
    LongHoldRow row;
    row.key = r.key;
    row.holder = r.holder;
    row.pid = r.pid;
    row.pid_provenance = r.pid_provenance;
    row.held_s = held_s;
    row.requests = requests_of(r, dirs);
    auto [state, basis] = claims_classify::classify_with_basis_and_exclusivity(
        r, now, probe, claims_classify::Exclusivity::Unknown, witness ? &*witness : nullptr);
    row.state = std::string(state_name(state));
    row.basis = std::move(basis);
    row.pid_observed = observed(r);
    // A claim without an expiry is not expired, while one expiring exactly now is.
    row.expired = r.expires_at && *r.expires_at <= now;
    report.rows.push_back(std::move(row));
  }
  // Longest holds come first, and equal ones keep the order of the listing.
  std::stable_sort(report.rows.begin(), report.rows.end(),
                   [](const LongHoldRow& a, const LongHoldRow& b) { return a.held_s > b.held_s; });
  // With no rows the lines stay empty, without a lone heading. A threshold of 900 is shown as 15m.
  if (!report.rows.empty()) {
    report.lines.push_back(fmt::format("single-flight holds over {}m:", min_hold_s / 60));
    for (const auto& row : report.rows) report.lines.push_back(line_of(row));
  }
  return report;
}

Result<LongHoldsReport, std::string> long_holds(const std::vector<fs::path>& dirs, std::int64_t min_hold_s,
                                                const Evidence& evidence) {
  return long_holds_at(dirs, min_hold_s, now_ms(), evidence);
}

// Returns 0 on success, 2 for a usage error and 3 when the report cannot be built. Errors go to
// err, so out receives nothing but the finished JSON.
int run_claim_long_holds(std::span<const std::string> args, const Evidence& evidence, std::ostream& out,
                         std::ostream& err) {
  std::vector<fs::path> dirs;
  std::int64_t min_hold_s = kDefaultMinHoldS;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Accepted without effect, because the output is JSON either way.
    if (a == "--json" || a == "-J") continue;
    if (a == "--claims-dir") {
      if (i + 1 >= args.size()) {
        err << "jiv-agents: claim long-holds: --claims-dir requires a value\n";
        return 2;
      }
      // The flag may be repeated, and the directories keep the order given. requests_of takes its
      // count from the first one that holds the claim.
      dirs.emplace_back(args[++i]);
      continue;
    }
    if (a == "--min-hold-s") {
      std::optional<std::int64_t> v;
      // A missing value and one that is not a number both leave v empty and share one message. If
      // the flag is repeated, the last value stands.
      if (i + 1 < args.size()) v = text::parse_decimal<std::int64_t>(args[i + 1], {.plus = true, .minus = true});
      if (!v) {
        err << "jiv-agents: claim long-holds: --min-hold-s requires a value\n";
        return 2;
      }
      min_hold_s = *v;
      ++i;
      continue;
    }
    err << "jiv-agents: claim long-holds: unknown flag " << a << "\n";
    return 2;
  }
  if (dirs.empty()) {
    err << "jiv-agents: claim long-holds requires --claims-dir\n";
    return 2;
  }
  auto report = long_holds(dirs, min_hold_s, evidence);
  if (!report) {
    err << "jiv-agents: claim long-holds: " << report.error() << "\n";
    return 3;
  }
  out << json_text::compact_dumps(report->to_json(), false) << "\n";
  return 0;
}

int run_claim_long_holds(std::span<const std::string> args, const Evidence& evidence) {
  int rc = run_claim_long_holds(args, evidence, std_streams::out(), std_streams::err());
  // Flushed before returning, so the report does not sit in the buffer when the caller gets the
  // exit code.
  std_streams::out().flush();
  return rc;
}

}  // namespace jiv::claims::long_holds
