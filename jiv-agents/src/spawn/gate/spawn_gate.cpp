// The gate's frame: the fixed checks in their order, the refusal report, the
// guard, and the admission queue that counts and admits under the gate mutex.
#include "spawn/gate/spawn_gate.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims.h"
#include "config/agents_config/agents_config.h"
#include "config/agents_config/agents_limits.h"
#include "fleet/capacity/capacity.h"
#include "fleet/capacity/machine_sample.h"
#include "fleet/capacity/machine_watch.h"
#include "fleet/incident/fleet_incident.h"
#include "journal/events/events.h"
#include "os/env/env.h"
#include "os/machine/machine.h"
#include "registry/row/registry_entry.h"
#include "spawn/gate/axes.h"
#include "spawn/gate/lanes.h"
#include "spawn/gate/spawn_gate_lanes.h"
#include "spawn/gate/spawn_gate_reservations.h"
#include "spawn/phase/spawn_phase.h"

namespace jiv::spawn_gate {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

namespace {

// 300 seconds, which leaves 60 seconds between the end of the 240-second count budget and the
// lapse of the mutex.
constexpr std::int64_t kGateTtlMs = 300000;
// Everything counted under the mutex finishes well inside its lifetime, so a
// slow tool can never leave a gate counting after its mutex has lapsed.
constexpr auto kCountBudget = seconds(240);
constexpr const char* kNote = "spawn-gate note:";

// Empties the optional before calling the store, so a second release of the same pair does
// nothing. The store's answer is dropped, so a failed release is not tried again here.
void release_pair(std::optional<ClaimPair>& pair, const std::optional<fs::path>& root) {
  if (!pair) return;
  ClaimPair p = std::move(*pair);
  pair.reset();
  if (p.key.empty() || p.holder.empty()) return;
  (void)claim_store::release(p.key, p.holder, root, std::nullopt);
}

void eprint(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
void eprint_all(const std::vector<std::string>& lines) {
  for (const auto& l : lines) eprint(l);
}

// The whole trimmed text must parse as a number: "4.5" gives 4.5, while "4.5GB" stops early and
// counts as unset, so the caller's default applies.
std::optional<double> agents_float(const fs::path& cwd, const char* key) {
  auto v = agents_config::resolve_agents_value(cwd, key);
  if (!v) return std::nullopt;
  std::string s(text::trim(*v));
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

// Matches the words anywhere and in any letter case, which leans towards hiding: "--author" also
// matches, through "auth".
bool secret_word(std::string_view w) {
  std::string l;
  for (char c : w) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* k : {"token", "secret", "password", "passwd", "api-key", "api_key", "apikey", "auth", "credential"})
    if (l.find(k) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<double> agents_float_setting(const fs::path& cwd, const char* key) { return agents_float(cwd, key); }

// Handles three shapes: "--token abc" hides the following argument, "--token=abc" becomes
// "--token=[redacted]", and "API_KEY=abc" becomes "API_KEY=[redacted]". Redaction comes before the
// length cut, so a long secret leaves no head behind.
std::vector<std::string> refusal_argv(const std::vector<std::string>& args) {
  // The journal keeps what was refused, not what was said: a prompt is cut to a
  // head, and the value of anything that names a secret is not written at all.
  constexpr std::size_t kKeep = 200;
  std::vector<std::string> out;
  bool hide_next = false;
  for (const auto& a : args) {
    std::string v = a;
    // Whatever follows a bare secret flag is hidden, even if it looks like another flag.
    if (hide_next) {
      v = "[redacted]";
      hide_next = false;
    } else if (a.rfind("-", 0) == 0 && secret_word(a)) {
      auto eq = a.find('=');
      if (eq == std::string::npos)
        hide_next = true;
      else
        v = a.substr(0, eq + 1) + "[redacted]";
    } else if (auto eq = a.find('='); eq != std::string::npos && eq > 0 && secret_word(a.substr(0, eq))) {
      v = a.substr(0, eq + 1) + "[redacted]";
    }
    if (v.size() > kKeep) {
      // Steps back over UTF-8 continuation bytes so the cut never splits a character. A 450-byte
      // ASCII argument keeps 200 bytes and ends in "...[250 more bytes]".
      std::size_t cut = kKeep;
      while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
      v = v.substr(0, cut) + fmt::format("...[{} more bytes]", v.size() - cut);
    }
    out.push_back(std::move(v));
  }
  return out;
}

namespace {

Json texts(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// What the queue gets from the gate's first half.
struct QueueArgs {
  fs::path cwd, registry;
  GateInput in;
  std::optional<std::string> node;
  std::int32_t pid = 0;
  std::string holder;
  capacity::Effective cap;
  double min_free_gb = 4.0, max_swap_pct = 90.0;
  // Set only when in.route_provider is set, which is why the queue may dereference the provider
  // once it has seen a lane cap.
  std::optional<std::uint32_t> lane_cap;
};

Json cpu_figures(const AdmissionPayload& a) {
  Json f = Json::object();
  // When the instrument itself failed, the numbers were not measured. They are written as null so
  // that a reader does not take them for real zeros.
  bool blind = a.axis == "cpu_instrument";
  f["axis"] = a.axis;
  f["detail"] = a.reason;
  for (auto [k, v] : {std::pair<const char*, double>{"share_low", a.share_low}, {"share_high", a.share_high}})
    f[k] = blind ? Json(nullptr) : Json(v);
  f["bound"] = blind ? Json(nullptr) : Json(a.bound);
  for (auto [k, v] : {std::pair<const char*, double>{"fleet_cores", a.fleet_cores},
                      {"machine_cores", a.machine_cores},
                      {"capacity_cores", a.capacity_cores},
                      {"ceiling", a.ceiling}})
    f[k] = blind ? Json(nullptr) : Json(v);
  return f;
}

Json receipt_begin(const std::string& reason) {
  Json r = Json::object();
  r["status"] = "refused";
  r["reason"] = reason;
  return r;
}

// The territory cap (when a node is known), then the blueprint cap among
// `rows`; the first answer line is reported on stderr and refused.
std::optional<Refusal> territory_and_blueprint(const QueueArgs& q, const std::vector<state::RegistryEntry>& rows) {
  if (q.node) {
    if (auto line = check_territory_cap(q.cwd, q.registry, *q.node, agents_config::territory_max_live(q.cwd))) {
      eprint(*line);
      std::fflush(stdout);
      return territory_refusal(*line);
    }
  }
  if (auto line = check_blueprint_cap(q.cwd, q.registry, q.in.name, q.node, rows)) {
    eprint(*line);
    std::fflush(stdout);
    return blueprint_refusal(*line);
  }
  return std::nullopt;
}

// Each retry answers a release that happened mid-acquire; a run of them this
// long means the store is churning and the fault refusal is the honest answer.
constexpr int kVanishedRetries = 8;

// Each turn reads the CPU probe, tries for the gate mutex, and with it held runs the checks in
// order: provider cap, force, CPU, slots, then the remaining caps. A turn that cannot decide drops
// the mutex and sleeps, so other gates can count meanwhile. The loop ends in a guard, a refusal,
// or the time-out at the bottom.
Decision admission_queue(QueueArgs q, GateGuard guard, const Waits& w) {
  const auto start = w.now();
  auto progress = start;
  std::optional<Clock::time_point> held_since;
  bool announced = false, cpu_hold_seen = false;
  // Both streaks count consecutive verdicts: a hold clears both, an admit clears the refusals, and
  // a refusal clears the admits.
  std::uint32_t admit_streak = 0, refuse_reads = 0;
  std::size_t total = 0;
  std::optional<std::string> succession_note;
  const auto age_s = [&] { return std::chrono::duration_cast<seconds>(w.now() - start).count(); };

  while (true) {
    // Rebuilt each turn, so a receipt lists only the axes read in the turn that refused.
    Json axes = Json::object();
    auto wait = seconds(2);
    // Read before the mutex is taken, so a slow probe does not use up the count budget or keep
    // other gates waiting.
    auto [answer, probe_error] = footprint_cause_raw();

    claims::AcquireOpts opts;
    opts.ttl_ms = kGateTtlMs;
    opts.pid = q.pid;
    opts.root = guard.claims_root;
    auto outcome = claims::acquire_with_session_witness("gate:spawn", q.holder, opts, nullptr);
    // A holder that released between the store's two statements left the mutex
    // free: that is a lost race, not a store fault, so the acquire goes again.
    for (int again = 0; again < kVanishedRetries; ++again) {
      // Only this one message is retried. If the eighth retry still returns it, the outcome stays
      // an error and ends in the fault refusal below.
      const auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value);
      if (!e || e->message != claims::kChangedAfterRefusal) break;
      outcome = claims::acquire_with_session_witness("gate:spawn", q.holder, opts, nullptr);
    }
    bool proceed = false;
    if (std::holds_alternative<claims::AcquireOutcome::Acquired>(outcome.value)) {
      held_since.reset();
      proceed = true;
    } else if (std::holds_alternative<claims::HeldByOther>(outcome.value)) {
      // Stays set only while the latest attempts found another holder. The time-out reads it to
      // blame the mutex rather than a cap.
      if (!held_since) held_since = w.now();
      if (q.in.no_wait) {
        eprint(
            "spawn-gate: a holder the gate cannot prove dead holds the gate mutex; refusing (--no-wait). Read the "
            "holder with `jiv agents claim status gate:spawn`.");
        Json r = receipt_begin("no_wait_mutex_held");
        r["max_live"] = q.cap.max_live;
        return Refusal::with_receipt(76, std::move(r));
      }
      // A gate never counts without the mutex: a holder the store cannot prove
      // dead is waited for until the queue's time-out.
    } else {
      // Counting unserialised could admit past every cap, so a store fault refuses.
      return gate_fault_refusal(q.in.route_provider, "gate_mutex_unavailable",
                                std::get<claims::AcquireOutcome::Error>(outcome.value).message);
    }

    if (proceed) {
      // From here the guard owns the mutex, so an early return that drops the guard also frees it.
      guard.gate_claim = ClaimPair{"gate:spawn", q.holder};
      const auto count_deadline = w.now() + kCountBudget;
      // Asked last, just before a guard is handed out. Past the deadline the mutex may be close to
      // lapsing and the count can no longer be relied on, so both claims are given back and the
      // spawn is refused.
      auto outran = [&]() -> std::optional<Refusal> {
        if (w.now() <= count_deadline) return std::nullopt;
        guard.release();
        return gate_fault_refusal(
            q.in.route_provider, "gate_mutex_unavailable",
            fmt::format("the count under the gate mutex outran its {}s budget", kCountBudget.count()));
      };
      std::optional<spawn_gate_lanes::LaneReading> lane;
      // Runs before the force branch, so --force does not lift the provider cap.
      if (q.lane_cap) {
        std::vector<std::string> discard;
        auto c = spawn_gate_lanes::provider_live_count(q.registry, *q.in.route_provider, q.in.name, discard);
        if (!c) {
          guard.release_gate_mutex();
          return gate_fault_refusal(q.in.route_provider, "lane_count_unavailable", c.error());
        }
        // The new worker is not in the count yet, so equality already refuses: with a cap of 3, a
        // count of 2 passes and 3 does not.
        if (c->count >= *q.lane_cap) {
          guard.release_gate_mutex();
          Json r = receipt_begin("provider_cap");
          r["provider"] = q.in.route_provider ? Json(*q.in.route_provider) : Json(nullptr);
          r["cap"] = *q.lane_cap;
          r["count"] = c->count;
          r["current_count"] = c->count;
          Json parked = Json::array();
          for (const auto& [n, _] : c->held) parked.push_back(n);
          r["parked"] = std::move(parked);
          r["reserved"] = spawn_gate_reservations::reserved_receipt(c->slot_claims);
          r["remedy"] = "read jiv agents gate-status";
          return Refusal::with_receipt(78, std::move(r));
        }
      }
      if (q.in.force) {
        std::fprintf(stderr,
                     "%s forced past cap, RAM floor, and CPU share ceiling (--force); provider cap remains "
                     "enforced\n",
                     kNote);
        if (q.in.substrate == "headless") {
          spawn_gate_reservations::release_redeemed_reservation(q.in.name, guard.claims_root, q.holder);
          // A forced spawn reaches the queue only when a lane cap exists. An unclaimed worker
          // would be missing from the next lane count, so failure here refuses instead of printing
          // a note.
          if (auto err = acquire_worker_slot(guard, q.in.name, q.holder, q.pid, q.in.route_provider, true)) {
            guard.release();
            return gate_fault_refusal(q.in.route_provider, "lane_reservation_unavailable", *err);
          }
        }
        if (auto r = outran()) return std::move(*r);
        return guard;
      }

      auto cpu = check_cpu_axis(answer, probe_error);
      axes["cpu"] = cpu.admission.verdict;
      Json figures = cpu_figures(cpu.admission);
      const auto& verdict = cpu.admission.verdict;
      bool go_slots = false;
      // The share is over its ceiling for now, which is a reason to wait, not to refuse. The mutex
      // is dropped first, because the next look comes 15 seconds later.
      if (verdict == "hold") {
        admit_streak = 0;
        refuse_reads = 0;
        guard.release_gate_mutex();
        if (q.in.no_wait) {
          eprint(cpu.admission.reason);
          Json r = receipt_begin("fleet_cpu_share");
          r["samples"] = 1;
          r["held_on"] = "fleet_cpu_share";
          r["axes_read"] = axes;
          for (auto& [k, v] : figures.items()) r[k] = v;
          Refusal ref = Refusal::with_receipt(79, std::move(r));
          // ev can be called only on an rvalue, hence the move of the named refusal.
          return std::move(ref)
              .ev("reason", "fleet_cpu_share")
              .ev("samples", 1)
              .ev("held_on", "fleet_cpu_share")
              .ev("axis", "cpu")
              .ev("axes_read", axes)
              .ev("figures", figures);
        }
        if (!announced) {
          eprint(cpu.admission.reason);
          // The first notice starts the progress clock; later ones come at least 30 seconds apart.
          // With 15-second waits that is roughly every second turn.
          progress = w.now();
        } else if (w.now() - progress >= seconds(30)) {
          eprint(held_progress_line(cpu.admission, static_cast<std::uint64_t>(age_s())));
          progress = w.now();
        }
        cpu_hold_seen = announced = true;
        wait = seconds(15);
      } else if (verdict == "admit") {
        refuse_reads = 0;
        // After a hold, one good sample is not enough. The first admit sets the streak to 1 and
        // waits 15 seconds, the second makes it 2 and goes on to the slots; a hold in between
        // starts over. Without an earlier hold the first admit passes at once.
        if (cpu_hold_seen) {
          ++admit_streak;
          if (admit_streak < 2) {
            guard.release_gate_mutex();
            wait = seconds(15);
          } else {
            std::fprintf(stderr, "%s\n",
                         fmt::format("{} fleet share {:.1f}% under the ceiling for {} consecutive samples; admitting",
                                     kNote, cpu.admission.share_low * 100, admit_streak)
                             .c_str());
            admit_streak = 0;
            go_slots = true;
          }
        } else {
          go_slots = true;
        }
      } else if (verdict == "refuse" || verdict == "undecidable") {
        admit_streak = 0;
        ++refuse_reads;
        if (refuse_reads < 3 && !q.in.no_wait) {
          guard.release_gate_mutex();
          std::fprintf(stderr, "%s %s; re-reading in %ds (read %u of %d)\n", kNote, cpu.admission.reason.c_str(), 5,
                       refuse_reads, 3);
          wait = seconds(5);
        } else {
          guard.release();
          eprint(cpu.admission.reason);
          Json r = receipt_begin(cpu.refusal_reason);
          r["samples"] = refuse_reads;
          r["axes_read"] = axes;
          for (auto& [k, v] : figures.items()) r[k] = v;
          Refusal ref = Refusal::with_receipt(79, std::move(r));
          return std::move(ref)
              .ev("reason", cpu.refusal_reason)
              .ev("samples", refuse_reads)
              .ev("axis", "cpu")
              .ev("axes_read", axes)
              .ev("figures", figures);
        }
      } else {
        // A verdict this code does not know refuses at once, since reading it as an admit would
        // skip the CPU ceiling.
        guard.release();
        std::string inner = "the payload carries the unknown verdict " + json_text::compact_dumps(Json(verdict));
        eprint("spawn-gate: the CPU instrument is unreadable (" + inner +
               "); read the instrument yourself with `jiv doctor footprint --json --cause-only`; refusing to spawn "
               "(--force to bypass)");
        Json r = receipt_begin("cpu_instrument_unreadable");
        r["axis"] = "cpu_instrument";
        r["axes_read"] = axes;
        return Refusal::with_receipt(79, std::move(r));
      }

      if (go_slots) {
        std::vector<std::string> notes;
        auto reading = slot_reading(q.registry, notes);
        total = reading.used();
        bool redeems = false;
        // A reservation made earlier under this spawn's own name is already in the total, and must
        // not count against the spawn that redeems it.
        for (const auto& c : reading.claims) redeems = redeems || (c.name == q.in.name && c.reserved);
        std::optional<std::string> replaced;
        if (q.in.succession_scope) {
          // Looks for the live row this spawn is to take over. If none can be named, the reason is
          // kept for a later refusal receipt and the spawn is counted as an ordinary one.
          auto s = spawn_gate_lanes::succession_replaces(reading.rows, q.in.caller_session, *q.in.succession_scope);
          if (s)
            replaced = std::move(*s);
          else
            succession_note = std::move(s).error();
        }
        eprint_all(notes);
        std::size_t used = total;
        // With a cap of 8 and a total of 8, redeeming one's own reservation gives 7 and passes;
        // replacing a row as well gives 6. The tests for zero keep the unsigned count from
        // wrapping.
        if (redeems && used > 0) --used;
        if (replaced && used > 0) --used;
        if (used < q.cap.max_live) {
          // Shows the raw total, not the adjusted count, so "8/8 ok" is a valid entry for a spawn
          // that redeems or replaces a slot.
          axes["slots"] = replaced ? fmt::format("{}/{} ok (succession replaces {})", total, q.cap.max_live, *replaced)
                                   : fmt::format("{}/{} ok", total, q.cap.max_live);
          std::vector<std::string> schema_notes;
          // Already checked before the queue, but the wait may have lasted minutes and the
          // registry can have changed since.
          if (auto r = spawn_gate_lanes::check_registry_schema(q.registry, schema_notes)) {
            guard.release();
            return std::move(*r);
          }
          if (auto r = check_ram_floor(q.min_free_gb, q.max_swap_pct, w, count_deadline)) {
            guard.release();
            return std::move(*r);
          }
          axes["ram"] = "ok";
          eprint_all(schema_notes);
          if (replaced) {
            axes["lead_share"] = "skipped (teamed succession)";
          } else {
            if (auto r = spawn_gate_lanes::check_lead_share(q.registry, q.cap, q.in.caller_session)) {
              guard.release();
              return std::move(*r);
            }
            axes["lead_share"] = "ok";
          }
          // Passes on the rows the slot count used, so the blueprint cap and the slot cap judge
          // the same snapshot.
          if (auto r = territory_and_blueprint(q, reading.rows)) {
            guard.release();
            return std::move(*r);
          }
          // Comes after the caps, so a spawn refused by one of them keeps its reservation, and
          // before the acquire, which uses the same "worker:<name>" key.
          spawn_gate_reservations::release_redeemed_reservation(q.in.name, guard.claims_root, q.holder);
          if (q.in.substrate == "headless") {
            // With a lane cap the claim is required, because that cap is counted from claims too.
            // Without one, a failed claim prints a note and the spawn goes ahead uncounted.
            if (auto err = acquire_worker_slot(guard, q.in.name, q.holder, q.pid, q.in.route_provider,
                                               q.lane_cap.has_value())) {
              guard.release();
              return gate_fault_refusal(q.in.route_provider, "lane_reservation_unavailable", *err);
            }
            if (auto r = outran()) return std::move(*r);
            // The worker claim now stands for this spawn in later counts, so the mutex is no
            // longer needed.
            guard.release_gate_mutex();
            return guard;
          }
          if (auto r = outran()) return std::move(*r);
          // No worker claim stands for this spawn yet, so the guard leaves with the mutex still
          // held. The caller has to keep the guard until the new worker can be counted, then
          // release it.
          return guard;
        }
        // Nothing below admits, so the mutex goes back before the operator questions are read and
        // before the sleep.
        guard.release_gate_mutex();
        axes["slots"] = fmt::format("{}/{} queued", total, q.cap.max_live);
        // Called only when a full report is about to be printed, which saves this read on the
        // turns that just keep waiting.
        auto awaiting = [&] {
          std::vector<std::string> n2;
          auto a = spawn_gate_lanes::read_awaiting_operator(q.registry, reading.rows, n2);
          eprint_all(n2);
          return a;
        };
        if (q.in.no_wait) {
          auto a = awaiting();
          auto line =
              slot_refusal_line(total, q.cap, reading.rows.size(), reading.claims, a.size(), "refusing (--no-wait).");
          eprint("spawn-gate: " + line);
          Json r = receipt_begin("no_wait");
          r["axis"] = "max_live";
          r["axes_read"] = axes;
          r["held_on"] = "max_live";
          r["max_live"] = q.cap.max_live;
          r["count"] = total;
          r["current_count"] = total;
          // Registry rows first, then claims: the same two sources that make up the total.
          std::vector<std::string> slot_rows;
          for (const auto& row : reading.rows) slot_rows.push_back(row.name);
          for (const auto& c : reading.claims) slot_rows.push_back(c.name);
          r["slot_rows"] = texts(slot_rows);
          Json waiting = Json::array();
          for (const auto& [n, id] : a) waiting.push_back(Json{{"name", n}, {"question_id", id}});
          r["waiting_operator"] = std::move(waiting);
          if (succession_note) r["succession"] = *succession_note;
          return Refusal::with_receipt(76, std::move(r));
        }
        if (!announced) {
          auto a = awaiting();
          auto line = slot_refusal_line(total, q.cap, reading.rows.size(), reading.claims, a.size(),
                                        "waiting for a free slot (--no-wait to fail fast, --force to bypass)");
          eprint("spawn queued: " + line);
          progress = w.now();
        } else if (w.now() - progress >= seconds(30)) {
          std::fprintf(stderr, "still queued: %zu/%u live worker slots, waited %llds\n", total, q.cap.max_live,
                       static_cast<long long>(age_s()));
          progress = w.now();
        }
        announced = true;
        // The CPU has passed, so the slots are now what holds the spawn. Clearing this makes a
        // time-out name max_live, and lets a single later admit reach the slots again.
        cpu_hold_seen = false;
        wait = seconds(2);
      }
    }

    // Whole seconds are rounded down, so this fires from 600 seconds on. It is tested after the
    // turn's attempt: a turn that starts late can still admit, and a 15-second sleep begun at 590
    // seconds ends in one more attempt.
    if (age_s() > 599) {
      bool mutex = held_since.has_value();
      // A busy mutex is named first, since no cap could be read without it; then an open CPU hold;
      // otherwise the slots.
      std::string axis = mutex ? "gate_mutex" : cpu_hold_seen ? "fleet_cpu_share" : "max_live";
      std::string reason = mutex ? "gate_mutex_busy" : "queue_timeout";
      if (mutex)
        std::fprintf(stderr,
                     "spawn-gate: %s after %ds; a holder the gate cannot prove dead holds the gate mutex. Read it with "
                     "`jiv agents claim status gate:spawn`. Release a stuck holder with `jiv agents claim release "
                     "gate:spawn --force --reason \"<why>\"`.\n",
                     reason.c_str(), 600);
      else
        std::fprintf(stderr,
                     "spawn-gate: %s after %ds held on %s; inspect live workers with `jiv agents top`, or retry with "
                     "--no-wait/--force\n",
                     reason.c_str(), 600, axis.c_str());
      Json r = receipt_begin(reason);
      r["held_on"] = axis;
      r["axis"] = axis;
      r["axes_read"] = axes;
      r["max_live"] = q.cap.max_live;
      // The total from the last turn that counted slots, or 0 if none got that far.
      r["count"] = total;
      r["current_count"] = total;
      if (succession_note) r["succession"] = *succession_note;
      return Refusal::with_receipt(75, std::move(r));
    }
    w.sleep(wait);
  }
}

}  // namespace

// The receipt may be absent: the fleet stop and the machine brake carry their details only as
// event fields.
Refusal Refusal::with_receipt(std::int32_t code, std::optional<Json> receipt) {
  Refusal r;
  r.exit_code = code;
  r.receipt = std::move(receipt);
  return r;
}

// Adds one event field and passes the refusal on, so calls can be chained on a temporary. A
// repeated key overwrites the earlier value.
Refusal Refusal::ev(const std::string& key, Json value) && {
  event[key] = std::move(value);
  return std::move(*this);
}

GateGuard::GateGuard(GateGuard&& o) noexcept
    : gate_claim(std::move(o.gate_claim)),
      worker_claim(std::move(o.worker_claim)),
      claims_root(std::move(o.claims_root)) {
  // Moving from an optional leaves it engaged. Without the resets the old guard's destructor would
  // still see a pair and could try to release it.
  o.gate_claim.reset();
  o.worker_claim.reset();
}

GateGuard& GateGuard::operator=(GateGuard&& o) noexcept {
  if (this != &o) {
    // The claims held so far are released under their own root before they are overwritten;
    // otherwise they would stay in the store until they lapse. The self-assignment test keeps a
    // guard from releasing what it is about to keep.
    release();
    gate_claim = std::move(o.gate_claim);
    worker_claim = std::move(o.worker_claim);
    claims_root = std::move(o.claims_root);
    o.gate_claim.reset();
    o.worker_claim.reset();
  }
  return *this;
}

// Both claims live no longer than the guard, so a caller that drops it early gives up the worker
// slot too.
GateGuard::~GateGuard() { release(); }

void GateGuard::release_gate_mutex() { release_pair(gate_claim, claims_root); }

// The mutex goes first. A gate that counts between the two releases sees one slot too many at
// most, never one too few.
void GateGuard::release() {
  auto root = claims_root;
  release_pair(gate_claim, root);
  release_pair(worker_claim, root);
}

// Builds the one-line summary used for the journal and stderr. The axis falls back from the event
// to the receipt's axis, held_on and reason. A provider cap receipt has only a reason, so it reads
// "refused on provider_cap (provider_cap, exit 78)" followed by its figures and remedy.
std::string verdict_line(const Refusal& r) {
  const Json* receipt = r.receipt && r.receipt->is_object() ? &*r.receipt : nullptr;
  auto text_of = [](const Json* obj, const char* k) -> std::optional<std::string> {
    if (!obj) return std::nullopt;
    auto it = obj->find(k);
    if (it == obj->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const Json* event = &r.event;
  std::string axis =
      text_of(event, "axis")
          .value_or(text_of(receipt, "axis")
                        .value_or(text_of(receipt, "held_on")
                                      .value_or(text_of(receipt, "reason")
                                                    .value_or(text_of(event, "reason").value_or("unknown")))));
  std::string reason = text_of(receipt, "reason").value_or(text_of(event, "reason").value_or("unknown"));
  auto figures_of = [](const Json* obj) {
    std::vector<std::string> out;
    if (!obj || !obj->is_object()) return out;
    for (const auto& [k, v] : obj->items()) {
      // These keys already appear elsewhere in the line or repeat the axis. Nulls, lists and
      // objects are passed over further down, so unmeasured figures do not show.
      if (k == "axis" || k == "status" || k == "reason" || k == "remedy" || k == "held_on") continue;
      if (v.is_string())
        out.push_back(k + "=" + v.get<std::string>());
      else if (v.is_boolean() || v.is_number())
        out.push_back(k + "=" + json_text::compact_dumps(v));
    }
    return out;
  };
  auto figures = figures_of(receipt);
  // The event's figures stand in only when the receipt gives none, as with a fleet stop, where
  // generation and detail come from the event.
  if (figures.empty()) figures = figures_of(event);
  auto remedy = text_of(receipt, "remedy");
  if (!remedy) remedy = text_of(event, "remedy");
  std::string remedy_part = remedy && !remedy->empty() ? "; remedy: " + *remedy : "";
  if (figures.empty())
    return fmt::format("spawn-gate: refused on {} ({}, exit {}){}", axis, reason, r.exit_code, remedy_part);
  std::string joined;
  for (size_t i = 0; i < figures.size(); ++i) joined += (i ? ", " : "") + figures[i];
  return fmt::format("spawn-gate: refused on {} ({}, exit {}): {}{}", axis, reason, r.exit_code, joined, remedy_part);
}

// For faults that keep the gate from counting, as opposed to a cap that was reached. Both this and
// the provider cap exit with 78, so the reason tells them apart.
Refusal gate_fault_refusal(const std::optional<std::string>& provider, const std::string& reason,
                           const std::string& error) {
  Json r = receipt_begin(reason);
  r["provider"] = provider ? Json(*provider) : Json(nullptr);
  r["error"] = error;
  return Refusal::with_receipt(78, std::move(r));
}

// A value of only whitespace counts as unset, so the territory cap is not checked against a blank
// node.
std::optional<std::string> gate_node() {
  auto v = env::var("JIV_NODE");
  if (!v) return std::nullopt;
  auto t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Only the value "0" bypasses; an unset switch or another value leaves the gate on.
bool operator_bypass() { return env::operator_switch("JIV_SPAWN_GATE") == std::optional<std::string>("0"); }

// Pairs a steady clock, which changes to the wall clock do not move, with a real sleep. The _with
// functions take another pair in its place, so waits can run without real time passing.
const Waits& real_waits() {
  static const Waits w{[] { return Clock::now(); },
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return w;
}

// Runs the checks that need no mutex, in a fixed order: incident stop, machine brake, review
// phase, operator bypass, schema, account and lane locks. Only then does an agent's spawn reach
// the queue. It does not journal refusals; run_gate_with does that.
Decision decide_gate_with(const fs::path& cwd, const fs::path& registry, GateInput in, const Waits& w) {
  const bool agent = spawn_gate_admission::gate_agent_origin();
  if (agent) {
    auto v = fleet_incident::verdict();
    if (auto* s = std::get_if<fleet_incident::Stopped>(&v); s && s->record.holds_scope("spawns")) {
      std::fprintf(stderr,
                   "refused: fleet incident stop is active (generation %llu, reason: %s); in-flight workers continue, "
                   "no new spawn is admitted. Reopen with `jiv agents incident clear --reason <text>`\n",
                   static_cast<unsigned long long>(s->record.generation), s->record.reason.c_str());
      return Refusal::with_receipt(82, std::nullopt)
          .ev("reason", "fleet-stop")
          .ev("generation", s->record.generation)
          .ev("detail", s->record.reason);
    }
    // An unreadable record could hide an active stop, so it refuses as well, with its own exit
    // code.
    if (auto* u = std::get_if<fleet_incident::Unavailable>(&v)) {
      std::fprintf(stderr,
                   "refused: fleet incident state is unreadable (%s); admission fails closed until the record is "
                   "readable again\n",
                   u->error.c_str());
      return Refusal::with_receipt(83, std::nullopt).ev("reason", "fleet-stop-unavailable").ev("detail", u->error);
    }
  }
  if (auto r = spawn_gate_admission::process_admission_gate()) return std::move(*r);

  auto seed_phase = in.seed ? spawn_phase::seed_phase(*in.seed) : std::nullopt;
  // Tested before the bypass and for operators too, so JIV_SPAWN_GATE=0 does not admit a review
  // session.
  if (in.session_phase == std::optional<std::string>("review") || seed_phase == std::optional<std::string>("review")) {
    Json r = receipt_begin("review_session");
    r["remedy"] =
        "run the review in the session that did the work: /jiv:review <level> ($jiv:review <level> on codex), or jiv "
        "do target request-self-review";
    return Refusal::with_receipt(89, std::move(r)).ev("axis", "review");
  }

  if (operator_bypass()) {
    // The operator's bypass is journaled here, where it takes effect, so that
    // no spawn passes the caps without a trace.
    Json data = Json::object();
    data["reason"] = "spawn-cap";
    data["detail"] = "JIV_SPAWN_GATE=0 operator bypass";
    data["name"] = in.name;
    (void)events::EventEmitter(registry.parent_path() / "events.jsonl", "spawn-gate").emit("gate_escape", data);
    // An empty guard: no mutex and no worker claim, so this gate adds nothing to the slot count
    // for a bypassed spawn.
    return GateGuard{};
  }
  if (env::ignored_switch("JIV_SPAWN_GATE") == std::optional<std::string>("0")) {
    std::fprintf(stderr,
                 "%s JIV_SPAWN_GATE=0 bypasses the gate only for the operator; this spawn comes from an agent "
                 "(JIV_AGENT_SELF) and meets every cap\n",
                 kNote);
  }

  QueueArgs q;
  q.cwd = cwd;
  q.registry = registry;
  auto home = registry.parent_path();
  auto max_live = agents_config::max_live(cwd);
  // A bare file name as registry has no parent path, so the current directory stands in for it.
  q.cap = capacity::effective(home.empty() ? fs::path(".") : home, max_live);
  q.min_free_gb = agents_float(cwd, "min_free_gb").value_or(4.0);
  q.max_swap_pct = agents_float(cwd, "max_swap_pct").value_or(90.0);
  q.node = in.node ? in.node : gate_node();
  // Claims are tied to this process, so a caller that exits before its worker should pass the pid
  // of the one that stays.
  std::uint32_t pid = in.holder_pid.value_or(static_cast<std::uint32_t>(::getpid()));
  q.pid = static_cast<std::int32_t>(pid);
  // For pid 4242 and name alpha this gives "spawn-gate:4242:alpha", so two spawns from one process
  // remain distinct holders.
  q.holder = fmt::format("spawn-gate:{}:{}", pid, in.name);
  GateGuard guard;
  guard.claims_root = claims_root::global_claims_root();

  {
    std::vector<std::string> notes;
    if (auto r = spawn_gate_lanes::check_registry_schema(registry, notes)) return std::move(*r);
    eprint_all(notes);
  }
  if (in.account) {
    std::vector<std::string> notes;
    if (auto r = spawn_gate_lanes::check_account_quota_lock(cwd, *in.account, notes)) return std::move(*r);
    if (auto r = spawn_gate_lanes::check_account_login(in.route_provider, *in.account, notes)) return std::move(*r);
    eprint_all(notes);
  }
  if (in.route_provider) {
    std::vector<std::string> notes;
    if (auto r = spawn_gate_lanes::check_lane_quota_lock(home.empty() ? fs::path(".") : home, *in.route_provider,
                                                         notes))
      return std::move(*r);
    eprint_all(notes);
  }

  // An operator's spawn meets no count cap, but a headless one still tries to claim its slot so
  // that later agent gates count it. A failed claim is printed and does not stop the spawn.
  if (!agent) {
    if (in.substrate == "headless")
      (void)acquire_worker_slot(guard, in.name, q.holder, q.pid, in.route_provider, false);
    return guard;
  }
  if (in.route_provider) q.lane_cap = spawn_gate_lanes::provider_lanes_cap(cwd, *in.route_provider);
  // Without a lane cap a forced spawn has nothing to count under the mutex, so it skips the queue;
  // the territory and blueprint caps still apply on this path. With a lane cap it has to queue,
  // because that count needs the mutex.
  if (in.force && !q.lane_cap) {
    q.in = std::move(in);
    std::vector<std::string> discard;
    if (auto r = territory_and_blueprint(q, live_rows(registry, discard))) return std::move(*r);
    std::fprintf(stderr, "%s forced past cap, RAM floor, and CPU share ceiling (--force)\n", kNote);
    if (q.in.substrate == "headless")
      (void)acquire_worker_slot(guard, q.in.name, q.holder, q.pid, q.in.route_provider, false);
    return guard;
  }
  // The input is moved away here, so the code after this reads q.in and not in.
  q.in = std::move(in);
  return admission_queue(std::move(q), std::move(guard), w);
}

Decision decide_gate(const fs::path& cwd, const fs::path& registry, GateInput input) {
  return decide_gate_with(cwd, registry, std::move(input), real_waits());
}

// An admission passes through untouched. A refusal is journaled to events.jsonl beside the
// registry, stamped, and printed. A failed journal write is ignored and does not change the
// decision.
Decision run_gate_with(const fs::path& cwd, const fs::path& registry, GateInput input, const Waits& w) {
  auto d = decide_gate_with(cwd, registry, std::move(input), w);
  auto* r = std::get_if<Refusal>(&d);
  if (!r) return d;
  auto journal = registry.parent_path() / "events.jsonl";
  Json data = Json::object();
  data["argv"] = texts(refusal_argv(machine::own_arguments()));
  data["exit_code"] = r->exit_code;
  // Taken before the stamp below, while the printed line is built after it, so the two can differ.
  data["reason"] = verdict_line(*r);
  (void)events::EventEmitter(journal, "spawn-gate").emit("agent_spawn_refused", data);
  *r = machine_sample::stamp_refusal(std::move(*r), journal, time_text::now());
  eprint(verdict_line(*r));
  return d;
}

Decision run_gate(const fs::path& cwd, const fs::path& registry, GateInput input) {
  return run_gate_with(cwd, registry, std::move(input), real_waits());
}

}  // namespace jiv::spawn_gate

namespace jiv::spawn_gate_admission {

bool gate_agent_origin() { return env::agent_process(); }

// Applies to agent spawns only; an operator passes even while the brake holds. It shares exit code
// 82 with the fleet stop, and the reason "machine-runaway" sets it apart.
std::optional<spawn_gate::Refusal> process_admission_gate() {
  if (!gate_agent_origin()) return std::nullopt;
  auto brake = machine_watch::brake_holds();
  if (!brake) return std::nullopt;
  return spawn_gate::Refusal::with_receipt(82, std::nullopt).ev("reason", "machine-runaway").ev("detail", *brake);
}

}  // namespace jiv::spawn_gate_admission
