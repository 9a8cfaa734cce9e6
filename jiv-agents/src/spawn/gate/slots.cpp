// Live slots: registry rows whose process is the incarnation the row was written
// for, plus the worker slot claims of the machine-wide claim store.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "claims/store/claims.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/claude/supervisor_roster.h"
#include "fleet/capacity/capacity.h"
#include "os/census/census.h"
#include "registry/state/decode.h"
#include "registry/state/read_only.h"
#include "spawn/gate/axes.h"

namespace jiv::spawn_gate {

namespace {

// A status in this set is only the first test for a live row: live_rows still asks for a matching
// process or roster entry. Statuses outside it never take a slot.
bool live_status(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Spawning || s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live || s == S::Restarting;
}

// Takes the part before the first dash, so "ab12-cd34" gives "ab12"; an id without a dash comes
// back whole.
std::string short_of(const std::string& session) { return session.substr(0, session.find('-')); }

}  // namespace

bool pid_is_incarnation(std::uint32_t pid, std::optional<std::uint64_t> start_us) {
  // Values above 0x7fffffff would turn negative as a pid_t, and kill reads zero or a negative
  // number as a process group, so these are turned away before the call.
  if (pid < 2 || pid > 0x7fffffffu) return false;
  // Signal 0 only probes. EPERM means the process exists under another user, so it still counts as
  // present.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie still answers the probe above although its program has ended, so it needs its own
  // test.
  if (census::pid_is_zombie(pid)) return false;
  // Without a recorded start time a reused pid cannot be told from the original, and the row is
  // taken as live.
  if (!start_us) return true;
  auto now = census::start_time_micros(pid);
  // Recorded start times come from the same census reading, so they compare
  // exactly; a reading that cannot be taken does not disprove the row.
  if (!now) return true;
  return *now == *start_us;
}

// Keeps rows with a live status whose process can be confirmed, in registry order. An unreadable
// registry adds a note and yields no rows, so callers see a count of zero rather than an error.
std::vector<state::RegistryEntry> live_rows(const std::filesystem::path& registry, std::vector<std::string>& notes) {
  std::set<std::string> roster_shorts;
  // An unreadable roster counts no background worker.
  auto roster = claude_roster::ClaudeRoster::load_default().value_or(claude_roster::ClaudeRoster{});
  for (const claude_roster::RosterWorker& w : roster.workers_deduped())
    if (w.pid && pid_is_incarnation(*w.pid, w.proc_start)) roster_shorts.insert(short_of(w.session_id));
  auto reg = registry_read::load(registry);
  if (!reg) {
    notes.push_back("spawn-gate note: jiv registry unreadable (" + reg.error().message() +
                    "); slot count degraded to 0");
    return {};
  }
  std::vector<state::RegistryEntry> out;
  for (const auto& row : reg->agents) {
    if (!live_status(row.status)) continue;
    // A recorded pid decides alone: if it fails, the roster is not consulted. Only a row without a
    // pid can be vouched for by a live roster worker with the same short id.
    if (row.pid) {
      if (pid_is_incarnation(*row.pid, row.pid_start_time)) out.push_back(row);
    } else if (!row.short_id.empty() && !roster_shorts.empty() && roster_shorts.count(row.short_id)) {
      out.push_back(row);
    }
  }
  return out;
}

// Lists the claims under "worker:" that still hold a slot. A missing root, directory or unreadable
// store gives an empty list without a note; only corrupted claims are reported.
std::vector<SlotReservation> live_worker_slot_claims(std::vector<std::string>& notes) {
  auto root = claims_root::global_claims_root();
  if (!root) return {};
  auto dir = claims::claims_dir_for(root);
  if (!dir) return {};
  auto rows = claim_store::records_in(*dir, std::string_view("worker:"), true);
  if (!rows) return {};
  std::int64_t now = claims::now_ms();
  if (now < 0) now = 0;
  std::vector<SlotReservation> out;
  for (const auto& row : *rows) {
    auto [state, rec] = claims::status(row.key, root);
    if (state == claims::ClaimState::Corrupted) {
      notes.push_back("spawn-gate note: corrupted slot claim " + row.key + " ignored");
      continue;
    }
    // Suspect claims go on counting, because their holder has not been shown to be gone. Dropping
    // them could admit one worker too many.
    if ((state != claims::ClaimState::Live && state != claims::ClaimState::Suspect) || !rec) continue;
    SlotReservation s;
    // The clamp keeps an acquire time ahead of the clock from wrapping to a huge unsigned age.
    // With now 10500 and acquired_at 3000 the age is 7500 / 1000 = 7 seconds.
    s.age_s = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - rec->acquired_at)) / 1000;
    s.name = rec->key.rfind("worker:", 0) == 0 ? rec->key.substr(7) : rec->key;
    s.holder = rec->holder;
    if (auto it = rec->metadata.find("model_provider"); it != rec->metadata.end() && it->is_string())
      s.model_provider = it->get<std::string>();
    s.pid = rec->pid;
    s.state = state == claims::ClaimState::Live ? "live" : "suspect";
    if (auto it = rec->metadata.find("reserved_by"); it != rec->metadata.end() && it->is_string())
      s.reserved = !it->get<std::string>().empty();
    out.push_back(std::move(s));
  }
  return out;
}

SlotReading slot_reading(const std::filesystem::path& registry, std::vector<std::string>& notes) {
  SlotReading r;
  r.rows = live_rows(registry, notes);
  r.claims = live_worker_slot_claims(notes);
  return r;
}

std::size_t slot_count(const std::filesystem::path& registry, std::vector<std::string>& notes) {
  return slot_reading(registry, notes).used();
}

// Claims "worker:<name>" and records it in the guard, which then owns its release. With
// want_refusal false a failure is only printed, so an empty result does not prove that a claim is
// held.
std::optional<std::string> acquire_worker_slot(GateGuard& guard, const std::string& name, const std::string& holder,
                                               std::int32_t pid, const std::optional<std::string>& provider,
                                               bool want_refusal) {
  const std::string key = "worker:" + name;
  claims::AcquireOpts opts;
  // Four hours in milliseconds.
  opts.ttl_ms = 14400000;
  opts.pid = pid;
  opts.pid_provenance = "holder-process";
  opts.root = guard.claims_root;
  Json meta = Json::object();
  meta["model_provider"] = provider && !provider->empty() ? *provider : std::string("__uncapped__");
  opts.metadata = std::move(meta);
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  std::string refusal;
  if (std::holds_alternative<claims::AcquireOutcome::Acquired>(outcome.value)) {
    guard.worker_claim = ClaimPair{key, holder};
    return std::nullopt;
  }
  if (auto* h = std::get_if<claims::HeldByOther>(&outcome.value))
    refusal = "worker reservation " + key + " held by " + h->holder;
  else
    refusal =
        "worker reservation " + key + " unavailable: " + std::get<claims::AcquireOutcome::Error>(outcome.value).message;
  if (want_refusal) return refusal;
  std::fprintf(stderr, "spawn-gate note: worker slot claim %s unavailable; proceeding uncounted\n", refusal.c_str());
  return std::nullopt;
}

std::string slot_refusal_line(std::size_t total, const capacity::Effective& cap, std::size_t rows,
                              const std::vector<SlotReservation>& claims, std::size_t awaiting,
                              const std::string& closing) {
  std::string wait = awaiting ? fmt::format("; {} of the rows wait on an operator question", awaiting) : "";
  std::string hint;
  // Only the first suspect claim is named, as one example command is enough for the line.
  for (const auto& c : claims)
    if (c.state == "suspect") {
      hint = fmt::format("; free a dead reservation: jiv agents claim release worker:{} --force --reason \"<why>\"",
                         c.name);
      break;
    }
  return fmt::format(
      "{} live worker slots >= {} ({} registry rows, {} headless reservations{}); every counted row: jiv agents "
      "gate-status, field slot_rows{}; {}",
      total, cap.clause(), rows, claims.size(), wait, hint, closing);
}

}  // namespace jiv::spawn_gate
