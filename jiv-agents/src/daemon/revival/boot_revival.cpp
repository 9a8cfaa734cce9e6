/*
 * Decides after a machine boot which Claude rows to bring back, and respawns them through
 * functions passed in as `Seams`. `start` checks the boot against the receipt, reads the registry
 * and the job listing, and sorts the rows into skipped, sequential and parallel. It writes a first
 * receipt, then a background thread respawns the rows and replaces the receipt with the full
 * outcome. A return before any receipt leaves the boot open, so the next daemon start tries again.
 */
#include "daemon/revival/boot_revival.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/agents_listing.h"
#include "graph/api/graph_get.h"
#include "graph/store/graph_store.h"
#include "graph/store/table_bridge.h"
#include "os/atomic_file/atomic_file.h"
#include "os/census/census.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"
#include "resume/routes/resume_wake.h"
#include "spawn/gate/spawn_gate.h"

namespace jiv::boot_revival {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Two reads of the boot time within this many seconds name the same boot.
constexpr std::uint64_t kSameBootSlack = 120;

// An empty harness counts as none, so a row that names its harness only in `legacy_provider` is
// still recognised.
std::string effective_harness(const state::RegistryEntry& row) {
  return row.harness && !row.harness->empty() ? *row.harness : row.legacy_provider;
}

// A missing, unreadable or malformed receipt answers false, which makes the boot count as new.
bool boot_handled(const fs::path& receipt, std::uint64_t boot) {
  auto text = safe_read::read_regular(receipt, safe_read::kSmallRecordCap * 16);
  if (!text) return false;
  Json v = Json::parse(*text, nullptr, false);
  if (!v.is_object() || !v.contains("boot") || !v["boot"].is_number_unsigned()) return false;
  auto b = v["boot"].get<std::uint64_t>();
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping. The limit
  // is inclusive: for boot 1000 a receipt of 880 is the same boot and 879 is not.
  return (b > boot ? b - boot : boot - b) < kSameBootSlack + 1;
}

// A failed read gives an empty set, so no row is passed over because of its node. `closed_nodes`
// sees just the fields requested here, so a new test there needs its field added to this list.
std::set<std::string> graph_closed_nodes() {
  backlog::RowQuery q;
  q.fields = std::vector<std::string>{"deferred_kind", "superseded_by", "completed_at", "id", "status", "merge_status"};
  auto rows = graph_store::read_rows_where(graph_get::default_graph_path(), q);
  if (!rows) return {};
  return closed_nodes(*rows);
}

Admission gate_admission(const state::RegistryEntry& row) {
  spawn_gate::GateInput in;
  in.name = row.name;
  in.node = row.node;
  auto home = paths::AgentsHome::from_env();
  auto d = spawn_gate::run_gate(home.path(), home.registry_json(), std::move(in));
  if (auto* refusal = std::get_if<spawn_gate::Refusal>(&d)) return spawn_gate::verdict_line(*refusal);
  // The guard moves to the heap behind a `shared_ptr<void>`, which still runs the guard's own
  // destructor when the last copy goes. Callers can hold the admission without knowing its type.
  return std::shared_ptr<void>(std::make_shared<spawn_gate::GateGuard>(std::move(std::get<spawn_gate::GateGuard>(d))));
}

ReceiptRow no_respawn(const state::RegistryEntry& row) {
  return {row.name, "failed", "no respawn path was given to this revival"};
}

// Needs a non-empty `seams.revive`, which `start` checks first. Without an `admit` function the
// row is admitted with a null guard; a refusal becomes the row's reason and nothing is respawned.
ReceiptRow revive_one(const paths::AgentsHome& home, const state::RegistryEntry& row, const Seams& seams) {
  Admission a = seams.admit ? seams.admit(row) : Admission{std::shared_ptr<void>()};
  if (auto* refused = std::get_if<std::string>(&a)) return {row.name, "failed", *refused};
  // The admission is held for the whole respawn and released with it.
  return seams.revive(home, row.name);
}

}  // namespace

// In "{ sec = 1700000000, usec = 12 }" the marker is found at 2, the number begins six characters
// later at 8, and the scan stops at the comma after ten digits.
std::optional<std::uint64_t> parse_boottime(std::string_view text) {
  auto at = text.find("sec = ");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + 6);
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  return text::parse_decimal<std::uint64_t>(rest.substr(0, n), {.plus = false});
}

Seams default_seams() {
  Seams s;
  // The process's one boot time, in whole seconds as the kernel keeps it.
  s.boot_time = census::boot_time_secs;
  s.job_listing = [] {
    auto snap = claude_roster::read_all_agents_union();
    JobListing l;
    l.known = !snap.unknown;
    l.warnings = snap.warnings;
    // The first row of a short id answers, as the listing's own lookup does.
    for (const auto& row : snap.rows) l.jobs.emplace(row.short_id, row.state);
    return l;
  };
  s.closed_nodes = graph_closed_nodes;
  s.admit = gate_admission;
  // A lambda is needed because `revive` is overloaded and its bare name would not tell
  // `std::function` which one to take.
  s.revive = [](const paths::AgentsHome& home, const std::string& name) { return revive(home, name); };
  return s;
}

ReviveSteps default_revive_steps() {
  ReviveSteps s;
  s.resolve = [](const paths::AgentsHome& home, const std::string& name) {
    return reentry::resolve_reentry(home.registry_json(), name, reentry::Transition::Revive, std::nullopt,
                                    std::nullopt);
  };
  s.respawn = [](const reentry::ReentryPlan& plan, const std::string& name, const paths::AgentsHome& home) {
    return resume_wake::run_and_confirm_respawn(plan, name, "revive", "agent_revived", home.path());
  };
  return s;
}

ReceiptRow revive(const paths::AgentsHome& home, const std::string& name, const ReviveSteps& steps) {
  auto plan = steps.resolve(home, name);
  if (!plan) return {name, "failed", plan.error()};
  // The joined text serves the receipt alone; the respawn gets the plan with its separate
  // arguments.
  const std::string command = text::join(plan->argv, " ");
  int code = steps.respawn(*plan, name, home);
  if (code != 0) return {name, "failed", command + " exited " + std::to_string(code)};
  return {name, "revived", command};
}

ReceiptRow revive(const paths::AgentsHome& home, const std::string& name) {
  return revive(home, name, default_revive_steps());
}

// Replaces the whole document, so a caller must pass every row it wants kept, including those of
// an earlier receipt.
void write_receipt(const fs::path& receipt, std::uint64_t boot, const std::vector<ReceiptRow>& rows) {
  Json doc = Json::object();
  doc["boot"] = boot;
  doc["rows"] = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["name"] = r.name;
    o["outcome"] = r.outcome;
    o["reason"] = r.reason;
    doc["rows"].push_back(o);
  }
  (void)atomic_file::write_file_atomic(receipt, doc.dump(), 0600);
}

std::set<std::string> closed_nodes(const std::vector<Json>& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) {
    if (!r.is_object() || !r.contains("id") || !r["id"].is_string()) continue;
    // `contains` must come first: indexing a const object with a key it lacks is undefined
    // behaviour.
    bool merged = r.contains("merge_status") && r["merge_status"].is_string() && r["merge_status"] == "merged";
    if (merged || graph_store::is_terminal_entry(r)) out.insert(r["id"].get<std::string>());
  }
  return out;
}

std::thread start(const paths::AgentsHome& home, const Seams& seams) {
  auto boot = seams.boot_time ? seams.boot_time() : std::nullopt;
  if (!boot) return {};
  fs::path receipt = home.path() / "boot-revival.json";
  if (boot_handled(receipt, *boot)) return {};
  auto reg = state::load_registry(home.registry_json());
  if (!reg) return {};
  // Without a Claude row there is nothing to ask the listing about; the boot is
  // closed all the same.
  bool any_claude = std::any_of(reg->agents.begin(), reg->agents.end(), [](const state::RegistryEntry& r) {
    return effective_harness(r) == "claude" && !r.mux;
  });
  if (!any_claude) {
    write_receipt(receipt, *boot, {});
    return {};
  }
  JobListing listing = seams.job_listing ? seams.job_listing() : JobListing{};
  // A partial listing would make unlisted jobs look gone, and the receipt would then close the
  // boot over them. One warning is therefore enough to stop before anything is written.
  if (!listing.known || !listing.warnings.empty()) {
    std::string joined;
    for (const auto& w : listing.warnings) joined += (joined.empty() ? "" : "; ") + w;
    std::fprintf(stderr, "boot revival: claude agents --json --all unread (%s); retrying on the next daemon start\n",
                 joined.c_str());
    return {};
  }
  auto closed = seams.closed_nodes ? seams.closed_nodes() : std::set<std::string>{};
  std::vector<ReceiptRow> skipped;
  // Rows with a role level go one at a time and finish before the pool starts on the others.
  std::vector<state::RegistryEntry> sequential, parallel;
  for (const auto& row : reg->agents) {
    if (effective_harness(row) != "claude" || row.mux) continue;
    // A recorded exit counts only from the boot time on; an earlier one means the row was already
    // down. Those rows, and any whose exit time is missing or unreadable, are dropped without a
    // receipt line.
    if (row.status == state::AgentStatus::Exited || row.status == state::AgentStatus::PermanentDead) {
      auto at = row.exited_at ? time_text::rfc3339_like_to_secs(*row.exited_at) : std::nullopt;
      if (!at || *at < *boot) continue;
    }
    // The listing is keyed by the first eight characters of the session id, so a shorter id has no
    // key to look up.
    if (!row.harness_session_id || row.harness_session_id->size() < 8) {
      skipped.push_back({row.name, "skipped", "no session id recorded"});
      continue;
    }
    if (row.node && closed.count(*row.node)) {
      skipped.push_back({row.name, "skipped", "node " + *row.node + " is done, merged or superseded"});
      continue;
    }
    std::string job = row.harness_session_id->substr(0, 8);
    auto it = listing.jobs.find(job);
    // A job listed without a state is treated like one that is not listed.
    if (it == listing.jobs.end() || !it->second) {
      skipped.push_back({row.name, "skipped", "claude agents does not list job " + job});
      continue;
    }
    if (*it->second != "failed" && *it->second != "stopped") {
      skipped.push_back({row.name, "skipped", "claude agents lists job " + job + " as " + *it->second});
      continue;
    }
    (row.role_level ? sequential : parallel).push_back(row);
  }
  // Without re-entry no row can be respawned: each is refused before the gate
  // is asked, so a revival that cannot happen takes no admission and no claim.
  if (!seams.revive) {
    std::vector<ReceiptRow> rows = skipped;
    for (const auto* part : {&sequential, &parallel})
      for (const auto& r : *part) rows.push_back(no_respawn(r));
    write_receipt(receipt, *boot, rows);
    return {};
  }
  // The boot counts as handled from here: a respawn that brings the daemon down
  // is not tried again at the next start.
  write_receipt(receipt, *boot, skipped);
  std::uint64_t b = *boot;
  // Everything is captured by value because `home` and `seams` are references that may be gone
  // once `start` returns. Whatever the seam functions themselves refer to must outlive the thread.
  return std::thread([home, seams, b, receipt, skipped, sequential, parallel]() {
    std::vector<ReceiptRow> rows = skipped;
    for (const auto& r : sequential) rows.push_back(revive_one(home, r, seams));
    // A bounded pool: each respawn also passes the spawn gate, so a large
    // revival cannot start more agents at once than the gate and the pool allow.
    std::vector<std::optional<ReceiptRow>> results(parallel.size());
    // Each `fetch_add` hands one index to one worker, which writes only that slot, so `results`
    // needs no lock and keeps registry order however the respawns finish.
    std::atomic<std::size_t> next{0};
    // A pool of 4 with two rows gives two workers, and a pool of 0 still gives one.
    unsigned workers = std::max(1u, std::min<unsigned>(seams.pool, static_cast<unsigned>(parallel.size())));
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < workers && !parallel.empty(); ++w) {
      try {
        pool.emplace_back([&]() {
          for (std::size_t i = next.fetch_add(1); i < parallel.size(); i = next.fetch_add(1))
            results[i] = revive_one(home, parallel[i], seams);
        });
      } catch (const std::system_error&) {
        // Fewer workers only slow the revival; the ones that started take every row.
        break;
      }
    }
    // If no worker could be started, this thread takes the rows itself; with no parallel rows the
    // loop does nothing.
    if (pool.empty())
      for (std::size_t i = 0; i < parallel.size(); ++i) results[i] = revive_one(home, parallel[i], seams);
    for (auto& t : pool) t.join();
    for (auto& r : results)
      if (r) rows.push_back(*r);
    // Overwrites the first receipt with the skipped rows, then the sequential results, then the
    // parallel ones.
    write_receipt(receipt, b, rows);
  });
}

}  // namespace jiv::boot_revival
