/*
 * Clears leftovers in two passes and turns the second one's report into journal data. The shorter
 * unowned_sweeps reads the registry's live pids and hands them to the longer one, which runs the
 * orphan sweep, the test-binary reap and the single-flight prune in that order and returns only
 * the prune's count. state_file_sweep runs the state-file reap, sends its report through
 * state_reap_data into one event and returns that same report. Settings are read from config_dir
 * on each call, so nothing is kept between passes.
 */
#include "daemon/reap/unowned_sweeps.h"

#include <nlohmann/json.hpp>

#include "claims/flight/single_flight.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_settings.h"
#include "fleet/orphan_reap/orphan_reap.h"
#include "journal/events/events.h"

namespace jiv::gc {
namespace {

using Json = json_text::Json;

Json age_or_null(const std::optional<uint64_t>& age) { return age ? Json(*age) : Json(nullptr); }

// A row has no keys, so its positions must follow the `fields` list in state_reap_data. `kept` is
// a collection here and goes in as its size; the totals already hold a number.
Json family_row(const gc_sweep::StateReapFamilySummary& f) {
  return Json::array({f.deleted, f.would_delete, f.kept.size(), f.bytes, age_or_null(f.oldest_age_s)});
}

}  // namespace

uint64_t unowned_sweeps(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                        const std::filesystem::path& config_dir, const SweepHost& host) {
  return unowned_sweeps(home, emitter, config_dir, host, registry_live_pids(home));
}

uint64_t unowned_sweeps(const paths::AgentsHome&, const events::EventEmitter& emitter,
                        const std::filesystem::path& config_dir, const SweepHost& host,
                        const std::optional<std::vector<uint32_t>>& live_pids) {
  // A zero, a negative or a string falls back to 5400, while 120 is taken as it stands.
  const auto older_than = agents_config::positive_seconds(config_dir, "orphan_reap_after_seconds", 5400);
  orphan_sweep(emitter, std::chrono::seconds(older_than), live_pids, host);
  // The test binaries whose runner is gone share the pass and its process view.
  orphan_reap::sweep(emitter.journal(), {host.ps, host.adopter, host.uid, host.ps_timeout_secs});
  const auto ttl = agents_config::positive_seconds(config_dir, "single_flight_ttl_seconds", 60);
  const auto join = agents_config::positive_seconds(config_dir, "single_flight_join_budget_seconds", 30);
  // The settings are unsigned; past the signed range of a duration they are
  // simply very long, which the prune holds to a day anyway.
  auto secs = [](uint64_t v) { return std::chrono::seconds(static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX))); };
  // No root is passed, so the prune works under the global claims root, which the tests redirect
  // with JIV_CLAIMS_ROOT.
  return single_flight::prune_records(std::nullopt, secs(ttl), secs(join));
}

Json state_reap_data(const gc_sweep::StateFilesReapSummary& r) {
  Json data = Json::object();
  data["fields"] = Json::array({"deleted", "would_delete", "kept", "bytes", "oldest_age_s"});
  Json families = Json::object();
  families["expired_claims"] = family_row(r.expired_claims);
  families["plan_locks"] = family_row(r.plan_locks);
  families["agent_locks"] = family_row(r.agent_locks);
  families["pr_status_cache"] = family_row(r.pr_status_cache);
  families["claim_tmp"] = family_row(r.claim_tmp);
  data["families"] = std::move(families);
  data["totals"] = Json::array(
      {r.totals.deleted, r.totals.would_delete, r.totals.kept, r.totals.bytes, age_or_null(r.totals.oldest_age_s)});
  data["skip_reason"] = r.skip_reason ? Json(*r.skip_reason) : Json(nullptr);
  return data;
}

gc_sweep::StateFilesReapSummary state_file_sweep(const paths::AgentsHome& home, const events::EventEmitter& emitter,
                                                 const std::filesystem::path& config_dir) {
  // The reap is done before the event is written, so a failed emit loses the record, not the work.
  auto report = gc_sweep::reap_state_files_for_cwd(home, config_dir, agents_config::state_reap_config(config_dir), true);
  (void)emitter.emit("state_reap", state_reap_data(report));
  return report;
}

}  // namespace jiv::gc
