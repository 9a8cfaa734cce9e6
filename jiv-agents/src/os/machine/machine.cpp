/*
 * Turns the kernel's /proc texts into load, memory, processor and swap-in figures, and stretches a
 * time bound by the load. Each reader fetches one named file below proc_root() and hands its text
 * to a parser that takes only a string, so the parsing can be tried without files. A failed read
 * ends as absent figures, just like a text the parser rejects. Nothing read is kept between calls,
 * and the root is looked up again for each read.
 */
#include "os/machine/machine.h"

#include <algorithm>
#include <thread>

#include <unistd.h>

#include <string>
#include <utility>

#include "base/text/text.h"
#include "os/census/census.h"
#include "os/machine/internal/process_state.h"
#include "os/safe_read/safe_read.h"

namespace jiv::machine {

namespace {

// The /proc texts are a few kilobytes; a larger file is not the kernel's.
constexpr std::size_t kCap = 1 << 20;

// The error of a failed read is dropped here; callers learn only that there is no text.
std::optional<std::string> read_file(std::string_view name) {
  auto r = safe_read::read_regular(proc_root() / std::string(name), kCap);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Passes views into `text`, so they are valid only as long as the text is. A closing newline adds
// no empty last line, and a last line without one is still passed: "a\nb" and "a\nb\n" both give a
// and b.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The words of a line, split at blanks.
template <class F>
void each_word(std::string_view line, F&& f) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // Blanks at the end of the line leave i and j equal, and no empty word is passed.
    if (j > i) f(line.substr(i, j - i));
    i = j;
  }
}

std::optional<std::uint64_t> u64(std::string_view w) { return text::parse_decimal<std::uint64_t>(w); }

std::optional<double> number(std::string_view w) {
  if (w.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a view into a larger text does not have.
  std::string s(w);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The whole word must be used up: "2.50" passes, "2.5x" does not.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::filesystem::path proc_root() {
  if (auto r = internal::proc_root_override()) return *r;
  return "/proc";
}

MemInfo parse_meminfo(std::string_view text) {
  MemInfo m;
  each_line(text, [&](std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    auto key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = key == "MemAvailable" ? &m.available
                                         : key == "SwapTotal"  ? &m.swap_total
                                         : key == "SwapFree"   ? &m.swap_free
                                         : key == "MemTotal"   ? &m.total
                                                               : nullptr;
    if (!slot) return;
    // "  16318228 kB": the kernel writes kibibytes.
    std::optional<std::uint64_t> value;
    bool kb = false, extra = false;
    int n = 0;
    each_word(line.substr(colon + 1), [&](std::string_view w) {
      if (n == 0)
        value = u64(w);
      else if (n == 1 && w == "kB")
        kb = true;
      else
        extra = true;
      ++n;
    });
    // A malformed line clears the slot, so when a key repeats the last line decides, even if it is
    // the bad one.
    if (!value || extra || n == 0) {
      *slot = std::nullopt;
      return;
    }
    *slot = kb ? *value * 1024 : *value;
  });
  return m;
}

std::optional<LoadAvg> parse_loadavg(std::string_view text) {
  LoadAvg l;
  int n = 0;
  bool ok = true;
  each_word(text::trim(text), [&](std::string_view w) {
    switch (n++) {
      case 0:
        if (auto v = number(w))
          l.load_1m = *v;
        else
          ok = false;
        break;
      case 1:
        if (auto v = number(w))
          l.load_5m = *v;
        else
          ok = false;
        break;
      case 2:
        if (auto v = number(w))
          l.load_15m = *v;
        else
          ok = false;
        break;
      case 3: {
        // The fourth word is a pair such as "3/812", and both halves must be numbers.
        auto slash = w.find('/');
        auto r = slash == std::string_view::npos ? std::nullopt : u64(w.substr(0, slash));
        auto t = slash == std::string_view::npos ? std::nullopt : u64(w.substr(slash + 1));
        if (r && t)
          l.runnable = *r, l.total = *t;
        else
          ok = false;
        break;
      }
      default:
        break;
    }
  });
  // The fifth word is counted but not examined, so four good words are enough. One bad word
  // rejects the whole text, and no caller sees a half-filled LoadAvg.
  if (!ok || n < 4) return std::nullopt;
  return l;
}

std::optional<CpuStat> parse_cpu_stat(std::string_view text) {
  CpuStat c;
  bool aggregate = false;
  each_line(text, [&](std::string_view line) {
    if (line.rfind("cpu", 0) == 0) {
      std::string_view head = line.substr(0, line.find_first_of(" \t"));
      if (head == "cpu") {
        int n = 0;
        bool ok = true;
        std::uint64_t total = 0, busy = 0, uns = 0, sys = 0, idle = 0;
        each_word(line, [&](std::string_view w) {
          // Word 0 is the label "cpu", so from here on n is the field number counted from 1.
          if (n > 0) {
            auto v = u64(w);
            if (!v)
              ok = false;
            else {
              // For "cpu 100 20 30 400 50 6 7 8" the total is 621, user + nice + system is 150,
              // and busy is 621 - 400 - 50 = 171.
              total += *v;
              // Fields 1 to 3 are user, nice and system.
              if (n <= 3) uns += *v;
              if (n == 3) sys = *v;
              if (n == 4) idle = *v;
              // Fields 4 and 5 are idle and iowait; the rest is time spent working.
              if (n != 4 && n != 5) busy += *v;
            }
          }
          ++n;
        });
        // n includes the label, so 5 means that the fields up to idle are present. The sums are
        // copied only after the whole line has parsed, so a bad field leaves none of them behind.
        if (ok && n >= 5) {
          aggregate = true, c.total_jiffies = total, c.busy_jiffies = busy;
          c.user_nice_system_jiffies = uns, c.system_jiffies = sys, c.idle_jiffies = idle;
        }
      } else if (head.size() > 3 && u64(head.substr(3))) {
        // Only the label is checked, so "cpu0 1" counts as a core.
        ++c.cores;
      }
    } else if (line.rfind("procs_running ", 0) == 0) {
      // 14 is the length of the prefix with its blank. A bad number leaves the count at 0 and does
      // not reject the text.
      if (auto v = u64(text::trim(line.substr(14)))) c.procs_running = *v;
    }
  });
  if (!aggregate || c.cores == 0) return std::nullopt;
  return c;
}

std::optional<std::uint64_t> parse_vmstat_pswpin(std::string_view text) {
  std::optional<std::uint64_t> out;
  bool seen = false;
  each_line(text, [&](std::string_view line) {
    // The first matching line decides, even when its number is bad. The blank in the prefix keeps
    // longer names with the same beginning from matching.
    if (seen || line.rfind("pswpin ", 0) != 0) return;
    seen = true;
    out = u64(text::trim(line.substr(7)));
  });
  return out;
}

MemInfo read_meminfo() {
  auto t = read_file("meminfo");
  return t ? parse_meminfo(*t) : MemInfo{};
}

std::optional<LoadAvg> read_loadavg() {
  auto t = read_file("loadavg");
  return t ? parse_loadavg(*t) : std::nullopt;
}

std::optional<CpuStat> read_cpu_stat() {
  auto t = read_file("stat");
  return t ? parse_cpu_stat(*t) : std::nullopt;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> read_swapin_pages() {
  auto t = read_file("vmstat");
  if (!t) return std::nullopt;
  auto n = parse_vmstat_pswpin(*t);
  long page = ::sysconf(_SC_PAGESIZE);
  // The counter is in pages and means nothing in bytes without the page size, so both must be
  // known. sysconf gives -1 on failure.
  if (!n || page <= 0) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{*n, static_cast<std::uint64_t>(page)};
}

std::vector<std::string> own_arguments() {
  // The process's own record, not the readers' root: a test's fake /proc has no "self".
  std::vector<std::string> out;
  auto words = census::own_argv();
  for (std::size_t i = 1; i < words.size(); ++i) out.push_back(text::utf8_lossy(words[i]));
  return out;
}

std::uint64_t load_scaled_secs(std::optional<double> load_1m, unsigned processors, std::uint64_t base,
                               std::uint64_t cap) {
  if (!load_1m) return base;
  const double c = processors == 0 ? 1.0 : static_cast<double>(processors);
  // Load 24 on 4 processors gives a factor of 3, so a base of 30 becomes 90; load 4 on 2 gives 1
  // and leaves 30.
  const double d = static_cast<double>(base) * std::max(1.0, *load_1m / c * 0.5);
  // Compared as a double before the cast below, because converting a value too large for the
  // integer type is undefined. Load 40 on 2 processors turns 30 into 300, which a cap of 150 cuts.
  if (!(d < static_cast<double>(cap))) return cap;  // also a load that is not a number
  return std::max<std::uint64_t>(base, static_cast<std::uint64_t>(d));
}

std::uint64_t load_scaled_secs(std::uint64_t base, std::uint64_t cap) {
  const auto load = read_loadavg();
  // hardware_concurrency gives 0 when the count cannot be determined, which the other overload
  // treats as one processor.
  return load_scaled_secs(load ? std::optional<double>(load->load_1m) : std::nullopt,
                          std::thread::hardware_concurrency(), base, cap);
}

}  // namespace jiv::machine
