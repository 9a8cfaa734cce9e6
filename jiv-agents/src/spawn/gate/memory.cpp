// Free memory and swap: /proc on Linux, `vm_stat` and `sysctl` where those tools
// are the machine's only source. Every tool runs under the caller's deadline.
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/machine/machine.h"
#include "spawn/gate/axes.h"

namespace jiv::spawn_gate {

namespace {

constexpr double kGb = 1073741824.0;
constexpr double kMib = 1048576.0;
// In bytes per second, so 1 MiB/s; a rate exactly at this value already counts as pressure.
constexpr double kSwapinThreshold = 1048576.0;

// Without a line end the whole text is the line, because `substr` accepts npos as a length. A
// trailing CR is dropped so that CRLF output parses alike.
std::string_view first_line(std::string_view t) {
  auto nl = t.find('\n');
  auto line = t.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// `vm_stat` ends its counts with a full stop, so "  1234." has to lose both the blanks and the dot
// before it reads as 1234.
std::optional<std::uint64_t> count_value(std::string_view v) {
  v = text::trim(v);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return text::parse_decimal<std::uint64_t>(v);
}

// A tool's standard output when it ran and exited 0 before the deadline.
std::optional<std::string> tool_output(const std::string& program, std::vector<std::string> args, Deadline deadline) {
  auto r = bounded_cmd::output_until(bounded_cmd::Command(program, std::move(args)), deadline);
  if (!r || !r->success()) return std::nullopt;
  return text::utf8_lossy(r->out);
}

// Decides between /proc and the tools for swap figures, so that the share and the swap-in counter
// come from the same kind of source.
bool proc_memory_readable() { return machine::read_meminfo().available.has_value(); }

}  // namespace

// Reads the size from the header line alone: "(page size of 16384 bytes)" gives 16384. Without it,
// page counts cannot be turned into bytes, so both `vm_stat` parsers give up.
std::optional<std::uint64_t> vm_stat_page_size(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto line = first_line(text);
  constexpr std::string_view kMark = "page size of";
  auto at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + kMark.size());
  // Should the mark occur twice in the line, only the text between the two is searched for the
  // number.
  if (auto again = rest.find(kMark); again != std::string_view::npos) rest = rest.substr(0, again);
  rest = text::trim(rest);
  auto end = rest.find_first_of(" \t");
  auto token = rest.substr(0, end);
  if (token.empty()) return std::nullopt;
  return text::parse_decimal<std::uint64_t>(token);
}

// Adds up the pages that are free or can be reclaimed, then multiplies by the page size: 100 free
// and 50 inactive pages of 16384 bytes give 2457600 bytes.
std::optional<std::uint64_t> parse_vm_stat(std::string_view text) {
  auto page = vm_stat_page_size(text);
  if (!page) return std::nullopt;
  auto nl = text.find('\n');
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  std::uint64_t pages = 0;
  bool free_seen = false;
  while (!rest.empty()) {
    auto e = rest.find('\n');
    auto line = first_line(rest);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, colon));
    if (key != "Pages free" && key != "Pages inactive" && key != "Pages purgeable" && key != "Pages speculative")
      continue;
    auto v = count_value(line.substr(colon + 1));
    // A listed counter that cannot be read voids the whole result; skipping it would report less
    // memory than there is and could cause a needless refusal.
    if (!v) return std::nullopt;
    if (key == "Pages free") free_seen = true;
    pages += *v;
  }
  // The other counters may be absent and then add nothing, but a total without the free pages is
  // no usable reading.
  if (!free_seen) return std::nullopt;
  return pages * *page;
}

// Splits on blanks and takes the value two tokens after its name, past the equals sign: "total =
// 2048.00M used = 512.00M" gives 2048 and 512. The unit letter is not part of the number.
std::optional<std::pair<double, double>> parse_swapusage_mb(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) tokens.push_back(text.substr(i, j - i));
    i = j;
  }
  if (tokens.size() < 2) return std::nullopt;
  std::optional<double> total, used;
  for (size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (tokens[k] != "total" && tokens[k] != "used") continue;
    auto& slot = tokens[k] == "total" ? total : used;
    // A name with fewer than two tokens behind it has no value, and it also clears a value found
    // earlier under the same name.
    if (k + 2 >= tokens.size()) {
      slot.reset();
      continue;
    }
    auto v = tokens[k + 2];
    size_t n = 0;
    while (n < v.size() && (std::isdigit(static_cast<unsigned char>(v[n])) || v[n] == '.')) ++n;
    std::string run(v.substr(0, n));
    char* end = nullptr;
    // `strtod` has to consume the whole run of digits and dots, so a run such as "1.2.3" is
    // rejected instead of being read as 1.2.
    double d = run.empty() ? 0 : std::strtod(run.c_str(), &end);
    if (run.empty() || end != run.c_str() + run.size())
      slot.reset();
    else
      slot = d;
  }
  // A total of zero is refused here, which lets `swap_used_pct` divide by it without a check of
  // its own.
  if (!total || !used || *total <= 0) return std::nullopt;
  return std::pair<double, double>{*total, *used};
}

// Returns the counter together with the page size, since the caller needs both to get from pages
// to bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_swapins(std::string_view text) {
  auto page = vm_stat_page_size(text);
  if (!page) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto e = rest.find('\n');
    auto line = first_line(rest);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (line.rfind("Swapins:", 0) != 0) continue;
    auto v = count_value(line.substr(8));
    if (!v) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{*v, *page};
  }
  return std::nullopt;
}

// The tool is started only when /proc gives no available figure; a failed run or unreadable output
// ends as none, not as zero.
std::optional<double> available_ram_gb(Deadline deadline) {
  if (auto m = machine::read_meminfo(); m.available) return static_cast<double>(*m.available) / kGb;
  auto out = tool_output("vm_stat", {}, deadline);
  if (!out) return std::nullopt;
  auto bytes = parse_vm_stat(*out);
  if (!bytes) return std::nullopt;
  return static_cast<double>(*bytes) / kGb;
}

std::optional<double> swap_used_pct(Deadline deadline) {
  if (proc_memory_readable()) {
    auto m = machine::read_meminfo();
    // A machine without swap has no share to report, so the ceiling cannot trip.
    if (!m.swap_total || !m.swap_free || *m.swap_total == 0 || *m.swap_free > *m.swap_total) return std::nullopt;
    // With a total of 8 GB and 6 GB free this is 2 / 8, or 25 percent. The check above keeps the
    // unsigned subtraction from wrapping.
    return static_cast<double>(*m.swap_total - *m.swap_free) / static_cast<double>(*m.swap_total) * 100.0;
  }
  auto out = tool_output("sysctl", {"-n", "vm.swapusage"}, deadline);
  if (!out) return std::nullopt;
  auto p = parse_swapusage_mb(*out);
  if (!p) return std::nullopt;
  return p->second / p->first * 100.0;
}

// One sample of a running counter; a rate takes two calls with a pause between them, as in
// `read_memory`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> swapin_pages(Deadline deadline) {
  if (proc_memory_readable()) return machine::read_swapin_pages();
  auto out = tool_output("vm_stat", {}, deadline);
  if (!out) return std::nullopt;
  return parse_swapins(*out);
}

// Reads no more than the enabled limits need. A limit of zero or less is off, and the one-second
// swap-in sample is paid for only when swap use is already at the cap.
MemoryReading read_memory(double min_free_gb, double max_swap_pct, const Waits& waits, Deadline deadline) {
  MemoryReading m;
  if (min_free_gb > 0) m.available_gb = available_ram_gb(deadline);
  // Written as a negation so that a NaN limit also counts as off.
  if (!(max_swap_pct > 0)) return m;
  m.swap_used_pct = swap_used_pct(deadline);
  if (!m.swap_used_pct || *m.swap_used_pct < max_swap_pct) return m;
  auto first = swapin_pages(deadline);
  if (!first) return m;
  // The pause is one second long, so the difference between the two counters serves as the rate
  // per second without a division.
  waits.sleep(std::chrono::seconds(1));
  auto second = swapin_pages(deadline);
  // A counter that went backwards leaves the rate empty; the unsigned subtraction below would
  // otherwise wrap to a huge rate.
  if (!second || second->first < first->first) return m;
  // For example, 512 more pages of 4096 bytes make 2097152 bytes per second, which is 2 MiB/s.
  m.swapin_bytes_per_s = static_cast<double>(second->first - first->first) * static_cast<double>(first->second);
  return m;
}

// The RAM floor is tested first and wins when both limits are broken. A reading that is missing
// does not refuse a spawn, and swap needs both a share at the cap and a swap-in rate at the
// threshold.
std::optional<std::pair<std::string, std::string>> ram_floor_term(const MemoryReading& m, double min_free_gb,
                                                                  double max_swap_pct) {
  if (min_free_gb > 0 && m.available_gb && *m.available_gb < min_free_gb)
    return std::pair<std::string, std::string>{
        "ram_floor",
        fmt::format("available RAM {:.1f}GB is below the min_free_gb floor {:.1f}GB", *m.available_gb, min_free_gb)};
  if (max_swap_pct > 0 && m.swap_used_pct && *m.swap_used_pct >= max_swap_pct && m.swapin_bytes_per_s &&
      *m.swapin_bytes_per_s >= kSwapinThreshold)
    return std::pair<std::string, std::string>{
        "swap_pressure", fmt::format("swap {:.1f}% used is at or above the max_swap_pct cap {:.0f}% and swap-in is "
                                     "{:.1f} MiB/s",
                                     *m.swap_used_pct, max_swap_pct, *m.swapin_bytes_per_s / kMib)};
  return std::nullopt;
}

namespace {
Json opt_number(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// Prints the readings whenever a limit is on, also when the spawn may go ahead, so the log shows
// what the decision rested on. None means no objection.
std::optional<Refusal> check_ram_floor(double min_free_gb, double max_swap_pct, const Waits& waits, Deadline deadline) {
  if (!(min_free_gb > 0) && !(max_swap_pct > 0)) return std::nullopt;
  auto m = read_memory(min_free_gb, max_swap_pct, waits, deadline);
  std::string available = !(min_free_gb > 0) ? "off"
                          : m.available_gb   ? fmt::format("{:.1f}GB", *m.available_gb)
                                             : "unreadable";
  std::string swap = !(max_swap_pct > 0) ? "off"
                     : m.swap_used_pct   ? fmt::format("{:.1f}%", *m.swap_used_pct)
                                         : "unreadable";
  // The cases follow the stages of `read_memory`: limit off, share missing or under the cap so
  // that no sample was taken, a sampled rate, and a sample that failed.
  std::string swapin = !(max_swap_pct > 0)                                   ? "off"
                       : !m.swap_used_pct || *m.swap_used_pct < max_swap_pct ? "not sampled (under cap)"
                       : m.swapin_bytes_per_s ? fmt::format("{:.1f} MiB/s", *m.swapin_bytes_per_s / kMib)
                                              : "unreadable";
  std::fprintf(stderr, "%s\n",
               fmt::format("spawn-gate note: ram readings: available {} (floor {:.1f}GB), swap {} (cap {:.0f}%), "
                           "swap-in {}",
                           available, min_free_gb, swap, max_swap_pct, swapin)
                   .c_str());
  auto term = ram_floor_term(m, min_free_gb, max_swap_pct);
  if (!term) return std::nullopt;
  std::fprintf(stderr, "spawn-gate: %s; refusing to spawn (--force to bypass)\n", term->second.c_str());
  // The receipt carries null for a figure that was not read, so a reader can tell that from a
  // measured zero.
  Json receipt = Json::object();
  receipt["status"] = "refused";
  receipt["reason"] = term->first;
  receipt["available_gb"] = opt_number(m.available_gb);
  receipt["min_free_gb"] = min_free_gb;
  receipt["swap_used_pct"] = opt_number(m.swap_used_pct);
  receipt["max_swap_pct"] = max_swap_pct;
  receipt["swapin_mib_per_s"] = m.swapin_bytes_per_s ? Json(*m.swapin_bytes_per_s / kMib) : Json(nullptr);
  return Refusal::with_receipt(77, std::move(receipt));
}

// Lists at most five names; with six or more the list ends in "...". No names at all give an empty
// suffix, so it can be appended to a message unconditionally.
std::string held_rows_suffix(const std::optional<std::vector<std::string>>& names) {
  if (!names || names->empty()) return "";
  std::string joined;
  for (size_t i = 0; i < names->size() && i < 5; ++i) joined += (i ? ", " : "") + (*names)[i];
  return "; the rows charged to you are " + joined + (names->size() >= 6 ? "..." : "");
}

}  // namespace jiv::spawn_gate
