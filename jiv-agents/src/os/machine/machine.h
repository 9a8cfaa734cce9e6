#pragma once
// The machine's load and memory as the kernel reports them in /proc. Every
// reading is a fresh file read; an unreadable file or an unexpected line leaves
// that figure absent rather than guessed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::machine {

/// The root the readers read: "/proc". No variable moves it: the spawn gate counts
/// an agent's spawn against these readings, and an agent sets its own environment.
std::filesystem::path proc_root();

/// The memory figures of /proc/meminfo, in bytes.
struct MemInfo {
  std::optional<std::uint64_t> available;   ///< MemAvailable
  std::optional<std::uint64_t> swap_total;  ///< SwapTotal
  std::optional<std::uint64_t> swap_free;   ///< SwapFree
  std::optional<std::uint64_t> total;       ///< MemTotal: the physical memory
};

/// Parses the text of /proc/meminfo; a figure whose line is missing or malformed stays absent.
MemInfo parse_meminfo(std::string_view text);

/// The five fields of /proc/loadavg.
struct LoadAvg {
  double load_1m = 0, load_5m = 0, load_15m = 0;
  std::uint64_t runnable = 0;  ///< scheduling entities now runnable
  std::uint64_t total = 0;     ///< scheduling entities that exist
};

/// Parses the text of /proc/loadavg; nothing when it is not one.
std::optional<LoadAvg> parse_loadavg(std::string_view text);

/// What /proc/stat says about the processors.
struct CpuStat {
  std::uint32_t cores = 0;          ///< per-processor "cpuN" lines
  std::uint64_t busy_jiffies = 0;   ///< all but idle and iowait, summed over the aggregate line
  std::uint64_t total_jiffies = 0;  ///< every field of the aggregate line
  std::uint64_t procs_running = 0;  ///< the "procs_running" line
  std::uint64_t user_nice_system_jiffies = 0;  ///< user + nice + system of the aggregate line
  std::uint64_t system_jiffies = 0;            ///< system of the aggregate line
  std::uint64_t idle_jiffies = 0;              ///< idle of the aggregate line
};

/// Parses the text of /proc/stat; nothing without an aggregate "cpu" line and at least one core.
std::optional<CpuStat> parse_cpu_stat(std::string_view text);

/// The "pswpin" counter of /proc/vmstat (pages swapped in since boot).
std::optional<std::uint64_t> parse_vmstat_pswpin(std::string_view text);

/// /proc/meminfo of the proc root; all figures absent when it cannot be read.
MemInfo read_meminfo();
/// /proc/loadavg of the proc root.
std::optional<LoadAvg> read_loadavg();
/// /proc/stat of the proc root.
std::optional<CpuStat> read_cpu_stat();
/// The swap-in counter and the page size in bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_swapin_pages();

/// A child's bound scaled by the load: `base` seconds times the larger of 1 and
/// half the one-minute load per processor (none counts as one), in whole seconds
/// between `base` and `cap`; `base` when the load is unknown.
std::uint64_t load_scaled_secs(std::optional<double> load_1m, unsigned processors, std::uint64_t base,
                               std::uint64_t cap);

/// The same over this machine's load now and its available processors.
std::uint64_t load_scaled_secs(std::uint64_t base, std::uint64_t cap);

/// This process's command-line arguments without the program name, invalid UTF-8 replaced.
std::vector<std::string> own_arguments();

}  // namespace jiv::machine
