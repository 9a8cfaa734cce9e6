#pragma once
// The gate's axes: free memory and swap, the fleet CPU share read from the
// footprint probe, and the live slots (registry rows plus worker slot claims).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/machine/machine.h"
#include "registry/row/registry_entry.h"
#include "spawn/gate/spawn_gate.h"

namespace jiv::capacity {
struct Effective;
}

namespace jiv::spawn_gate {

using Deadline = std::chrono::steady_clock::time_point;

// ---- memory and swap ----

/// The memory figures one RAM-floor decision rests on.
struct MemoryReading {
  std::optional<double> available_gb;        ///< absent when the floor is off or unreadable
  std::optional<double> swap_used_pct;       ///< absent when the ceiling is off or unreadable
  std::optional<double> swapin_bytes_per_s;  ///< sampled only at or over the ceiling
};

/// The page size named on the first line of `vm_stat` output.
std::optional<std::uint64_t> vm_stat_page_size(std::string_view text);
/// Available bytes (free, inactive, purgeable, speculative pages) of `vm_stat` output.
std::optional<std::uint64_t> parse_vm_stat(std::string_view text);
/// (total, used) of `sysctl -n vm.swapusage` output.
std::optional<std::pair<double, double>> parse_swapusage_mb(std::string_view text);
/// (swap-in count, page size) of `vm_stat` output.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_swapins(std::string_view text);

/// Available memory in GB: /proc when readable, else `vm_stat`, run before `deadline`.
std::optional<double> available_ram_gb(Deadline deadline);
/// Swap in use in percent: /proc when readable, else `sysctl`.
std::optional<double> swap_used_pct(Deadline deadline);
/// The swap-in counter: /proc/vmstat when readable, else `vm_stat`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> swapin_pages(Deadline deadline);
/// The reading for a floor and a ceiling; the swap-in rate is two samples a second apart.
MemoryReading read_memory(double min_free_gb, double max_swap_pct, const Waits& waits, Deadline deadline);

/// ("ram_floor" | "swap_pressure", reason sentence), or none.
std::optional<std::pair<std::string, std::string>> ram_floor_term(const MemoryReading& m, double min_free_gb,
                                                                  double max_swap_pct);
/// The axis: a readings note on stderr, then none or the exit-77 refusal.
std::optional<Refusal> check_ram_floor(double min_free_gb, double max_swap_pct, const Waits& waits, Deadline deadline);
/// "; the rows charged to you are a, b..." or the empty text.
std::string held_rows_suffix(const std::optional<std::vector<std::string>>& names);

// ---- CPU share ----

/// The probe's admission record.
struct AdmissionPayload {
  std::string verdict, axis, reason;
  double share_low = 0, share_high = 0;
  std::string bound;
  double fleet_cores = 0, machine_cores = 0, capacity_cores = 0, ceiling = 0;
  std::optional<std::string> gap, top_holder;
};

/// One top CPU consumer.
struct TopConsumer {
  double cpu_percent = 0;
  std::string command;
};

/// The probe's whole answer.
struct FootprintCausePayload {
  std::optional<std::string> attribution_gap;
  std::uint64_t spare_pool_process_count = 0;
  double spare_pool_cpu_cores = 0;
  std::optional<double> load_1m;
  double cpu_capacity_cores = 0;
  std::optional<std::string> error;
  std::optional<AdmissionPayload> admission;
  std::vector<TopConsumer> top;
};

/// The probe answer parsed; none when a member has the wrong type or is repeated.
std::optional<FootprintCausePayload> parse_footprint_payload(std::string_view text);

/// The CPU axis reading.
struct CpuAxisReading {
  AdmissionPayload admission;
  std::string refusal_reason;  ///< "cpu_instrument_unreadable", "cpu_share_undecidable" or ""
};

/// True when the program resolves (a path that exists, or a regular file on PATH).
bool resolves_on_path(const std::string& program);
/// The probe's answer text, or an error sentence. `jiv-footprint-cause` when on PATH;
/// on a machine with /proc the answer is read from /proc in process; else the front end.
std::pair<std::optional<std::string>, std::optional<std::string>> footprint_cause_raw();
/// The answer the gate builds from /proc: the machine's load share against the ceiling.
std::optional<std::string> proc_footprint_answer();
/// The same answer from a /proc/stat reading already taken.
std::optional<std::string> proc_footprint_answer(const std::optional<machine::CpuStat>& cpu);
/// The reading of a probe answer or error.
CpuAxisReading check_cpu_axis(const std::optional<std::string>& answer, const std::optional<std::string>& error);
/// "still held: fleet 91.0% over 85.0%, waited 30s; top holder x".
std::string held_progress_line(const AdmissionPayload& a, std::uint64_t waited_s);

/// The machine notes of the status view.
struct MachineReadingNotes {
  std::string machine_line;
  std::optional<std::string> keeper_note;
};
/// The newest machine sample's line (with the Claude spare pool) and the store keeper
/// among the top CPU consumers; never fails.
MachineReadingNotes machine_reading_notes();

}  // namespace jiv::spawn_gate

namespace jiv::footprint_cache {

/// Saves a parsable probe answer as `footprint-cache.json` in the agents home; never fails.
void persist_footprint_cache(const std::string& answer);
/// The cached answer when it is at most `max_age` old, else a fresh probe run.
std::pair<std::optional<std::string>, std::optional<std::string>> footprint_cause_cached(std::chrono::seconds max_age);

}  // namespace jiv::footprint_cache

namespace jiv::spawn_gate {

// ---- live slots ----

/// One worker slot claim as the gate reads it.
struct SlotReservation {
  std::optional<std::uint64_t> age_s;
  std::string name;
  std::string holder;
  std::optional<std::string> model_provider;
  std::optional<std::int32_t> pid;
  std::string state;  ///< "live" or "suspect"
  bool reserved = false;
};

/// The registry rows of agents alive now, in registry order.
std::vector<state::RegistryEntry> live_rows(const std::filesystem::path& registry, std::vector<std::string>& notes);
/// The live and suspect `worker:` claims of the machine-wide store, in key order.
std::vector<SlotReservation> live_worker_slot_claims(std::vector<std::string>& notes);

/// Live rows and worker slot claims together.
struct SlotReading {
  std::vector<state::RegistryEntry> rows;
  std::vector<SlotReservation> claims;
  std::size_t used() const { return rows.size() + claims.size(); }
};
/// Both readings, their notes appended.
SlotReading slot_reading(const std::filesystem::path& registry, std::vector<std::string>& notes);
/// The used-slot count.
std::size_t slot_count(const std::filesystem::path& registry, std::vector<std::string>& notes);

/// Takes "worker:{name}" for `holder`; none on success, or when not insisting (after a note).
std::optional<std::string> acquire_worker_slot(GateGuard& guard, const std::string& name, const std::string& holder,
                                               std::int32_t pid, const std::optional<std::string>& provider,
                                               bool want_refusal);
/// The refusal line of the max-live axis.
std::string slot_refusal_line(std::size_t total, const capacity::Effective& cap, std::size_t rows,
                              const std::vector<SlotReservation>& claims, std::size_t awaiting,
                              const std::string& closing);

/// True when the process lives and, when `start_us` is given, is that incarnation.
bool pid_is_incarnation(std::uint32_t pid, std::optional<std::uint64_t> start_us);

// ---- state-root grant and worker QoS ----

/// None when the harness lane declares its stance toward the state roots, else the exit-84 refusal.
std::optional<Refusal> state_root_grant_gate(const std::string& harness, const std::string& lane,
                                             const std::vector<std::string>& roots);

/// The worker argv, prefixed with `taskpolicy -c utility --` where that works.
std::vector<std::string> qos_wrap(const std::filesystem::path& cwd, std::vector<std::string> argv);
/// Demotes a running worker to the background class; a failure is a note.
void qos_demote_pid(const std::filesystem::path& cwd, std::uint32_t pid);
/// Waits up to 10 s for a Claude background worker's pid in the roster, then demotes it.
void qos_demote_bg_worker(const std::filesystem::path& cwd, const std::string& worker_id, const Waits& waits);

}  // namespace jiv::spawn_gate
