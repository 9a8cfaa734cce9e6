/*
 * Takes one sample of the machine from a process census, CPU counters, load averages, memory
 * figures and the agents' registry. A single census feeds the counts, the top lists and the mux
 * server check, and only then moves into the sample. Figures that cannot be read stay empty and
 * become null in the JSON. CPU fractions need two readings: each sample carries its raw ticks,
 * which serve as `previous` for a later read. The text parsers give a full result or none, which
 * lets read fall back to kernel figures for swap and total memory.
 */
#include "daemon/machine_watch/probe.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "fleet/census/census_verb.h"
#include "fleet/orphan_reap/orphan_reap.h"
#include "fleet/test_run/cargo_wait.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/process_proof/process_proof.h"
#include "os/machine/machine.h"
#include "os/private_mode/private_mode.h"
#include "os/process_owner/process_owner.h"
#include "spawn/gate/axes.h"

namespace jiv::machine_sample::probe {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Bytes in 1024 * 1024 * 1024: the members ending in _gb hold binary gigabytes.
constexpr double kGiB = 1073741824.0;
// A platform program that hangs must not hold the tick.
constexpr std::uint64_t kCommandSecs = 10;

// A fixed ASCII set instead of std::isspace, so neither the locale nor a byte above 127 changes
// how a command line is split.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the argument, valid only as long as that text; a blank line gives an
// empty view.
std::string_view first_word(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  std::size_t j = i;
  while (j < s.size() && !blank(s[j])) ++j;
  return s.substr(i, j - i);
}

// "/usr/bin/rustc" gives "rustc", and a word ending in a slash gives an empty view, which callers
// that need a name must skip.
std::string_view last_component(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> whole(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that v cannot wrap: 18446744073709551615 is accepted, while
    // with a last digit of 6 the limit drops to 1844674407370955160, below v, and the text is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// strtod needs a terminated string, hence the copy. The whole text must be consumed, so "12x"
// gives none; errno is cleared first because strtod sets it only on a range error.
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string t(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// JSON has no NaN or infinity, so such a value is written as null like a missing one.
Json number_or_null(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

template <class T>
Json or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// The time limit bounds each call. read treats a missing result and unreadable text alike, so a
// program the platform lacks only leaves its figures to the fallback or empty.
std::optional<std::string> run_output(const std::string& program, const std::vector<std::string>& args) {
  auto out = bounded_cmd::output_with_timeout_result(bounded_cmd::Command(program, args), kCommandSecs);
  if (!out) return std::nullopt;
  return text::utf8_lossy(out->out);
}

// The first figure already contains the system time, so a total is busy plus idle and must not add
// system again.
std::optional<CpuTicks> host_cpu_ticks() {
  auto c = machine::read_cpu_stat();
  if (!c) return std::nullopt;
  return CpuTicks{c->user_nice_system_jiffies, c->system_jiffies, c->idle_jiffies};
}

// The affinity mask comes first because it counts the CPUs this process may run on: 4 allowed out
// of 16 gives 4. The call fails when the kernel's mask is larger than cpu_set_t; the online count
// then stands in.
std::optional<double> host_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<double>(n);
  }
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<double>(n);
  return std::nullopt;
}

bool is_cargo_row(std::string_view command) {
  if (last_component(first_word(command)) == "cargo") return true;
  // A compile step names rustc or a build script; the rest need not be split into words.
  if (command.find("rustc") == std::string_view::npos && command.find("build-script-") == std::string_view::npos)
    return false;
  return test_run::is_compile(command);
}

bool is_test_row(std::string_view command) {
  if (orphan_reap::is_test_binary(first_word(command))) return true;
  // Word by word without a list: most command lines hold no pytest at all.
  for (std::size_t at = command.find("pytest"); at != std::string_view::npos; at = command.find("pytest", at + 1)) {
    std::size_t end = at + 6;
    // The match must end its word, so "pytest.ini" is passed over and the search goes on.
    if (end < command.size() && !blank(command[end])) continue;
    // Walks back to the start of the word: "/venv/bin/pytest" counts by its last component,
    // "my-pytest" does not.
    std::size_t begin = at;
    while (begin > 0 && !blank(command[begin - 1])) --begin;
    if (last_component(command.substr(begin, end - begin)) == "pytest") return true;
  }
  return false;
}

// Not dead here means that the owner's pid still exists but its start time could not be read, so
// nothing proves it is the same process.
std::string issue_kind_text(bool dead) { return dead ? "dead_owner" : "owner_unknown"; }

}  // namespace

// Each key is written even when its value is null, so a reader finds the same set in every sample.
// The raw ticks, the census rows, top_cpu and the throttle are not part of the JSON.
Json MachineSample::to_json() const {
  Json j = Json::object();
  j["sample_id"] = or_null(sample_id);
  j["load_1m"] = number_or_null(load_1m);
  j["load_5m"] = number_or_null(load_5m);
  j["load_15m"] = number_or_null(load_15m);
  j["cores"] = number_or_null(cores);
  j["busy_fraction"] = number_or_null(busy_fraction);
  j["sys_fraction"] = number_or_null(sys_fraction);
  j["busy_window_s"] = number_or_null(busy_window_s);
  j["runnable"] = or_null(runnable);
  j["processes"] = or_null(processes);
  j["zombies"] = or_null(zombies);
  j["cargo_processes"] = or_null(cargo_processes);
  j["test_processes"] = or_null(test_processes);
  j["compressor_gb"] = number_or_null(compressor_gb);
  j["compressed_gb"] = number_or_null(compressed_gb);
  j["swap_used_gb"] = number_or_null(swap_used_gb);
  j["swap_total_gb"] = number_or_null(swap_total_gb);
  j["total_mem_gb"] = number_or_null(total_mem_gb);
  j["live_rows"] = or_null(live_rows);
  j["leads"] = or_null(leads);
  j["workers"] = or_null(workers);
  j["verdict"] = or_null(verdict);
  j["busy_band"] = number_or_null(busy_band);
  j["load_band_per_core"] = number_or_null(load_band_per_core);
  j["runaway_load_band_per_core"] = number_or_null(runaway_load_band_per_core);
  j["runaway_load_hold_seconds"] = or_null(runaway_load_hold_seconds);
  j["hot_escalation_seconds"] = or_null(hot_escalation_seconds);
  j["took_ms"] = or_null(took_ms);
  j["sessions"] = or_null(sessions);
  j["unresolved"] = or_null(unresolved);
  j["top_rss"] = or_null(top_rss);
  j["top_names"] = or_null(top_names);
  j["top_parents"] = or_null(top_parents);
  j["sessions_error"] = or_null(sessions_error);
  j["mux_issues"] = or_null(mux_issues);
  return j;
}

// The three values replace those in the returned JSON only; the sample itself stays unchanged.
Json MachineSample::to_data(std::string_view verdict_text, double busy_band_value, double load_band_value) const {
  Json j = to_json();
  // The members exist already, so each keeps its place in the order.
  j["verdict"] = std::string(verdict_text);
  j["busy_band"] = number_or_null(busy_band_value);
  j["load_band_per_core"] = number_or_null(load_band_value);
  return j;
}

Sources host_sources() {
  Sources s;
  s.census = [] { return census::components::process_table().rows; };
  s.run = run_output;
  s.cpu_ticks = host_cpu_ticks;
  s.cores = host_cores;
  return s;
}

MachineSample read(const paths::AgentsHome& home, std::optional<CpuTicks> previous) {
  return read(home, previous, host_sources());
}

MachineSample read(const paths::AgentsHome& home, std::optional<CpuTicks> previous, Sources sources) {
  const auto started = std::chrono::steady_clock::now();
  // Unset sources are filled from the host one by one, so a caller can replace just the readers it
  // wants to control.
  const Sources host = host_sources();
  if (!sources.census) sources.census = host.census;
  if (!sources.run) sources.run = host.run;
  if (!sources.cpu_ticks) sources.cpu_ticks = host.cpu_ticks;
  if (!sources.cores) sources.cores = host.cores;

  MachineSample s;
  std::vector<ProcRow> rows = sources.census();

  if (auto ticks = sources.cpu_ticks()) {
    // Kept even without a previous reading, since the next sample needs a starting point.
    s.cpu_ticks = ticks;
    if (previous) {
      s.busy_window_s = 300.0;
      // A counter that went backwards would wrap in the unsigned subtraction, so the fractions
      // then stay empty. From busy 1000, system 300, idle 9000 to 1600, 450, 9400 the total is 600
      // + 400 = 1000, busy 0.6 and system 0.15.
      if (ticks->busy >= previous->busy && ticks->system >= previous->system && ticks->idle >= previous->idle) {
        const std::uint64_t busy = ticks->busy - previous->busy;
        const std::uint64_t idle = ticks->idle - previous->idle;
        const std::uint64_t total = busy + idle;
        // Two readings with the same busy and idle counts have nothing to divide by.
        if (total != 0) {
          s.busy_fraction = static_cast<double>(busy) / static_cast<double>(total);
          s.sys_fraction = static_cast<double>(ticks->system - previous->system) / static_cast<double>(total);
        }
      }
    }
  }

  if (auto l = machine::read_loadavg()) {
    s.load_1m = l->load_1m;
    s.load_5m = l->load_5m;
    s.load_15m = l->load_15m;
  }

  s.mux_issues = mux_server_issues(rows);
  // The pid keeps two processes that sample in the same millisecond apart.
  s.sample_id = "ms-" + std::to_string(time_text::unix_ms_or_zero(time_text::now())) + "-" +
                std::to_string(static_cast<long long>(::getpid()));
  s.cores = sources.cores();

  std::uint64_t runnable = 0, zombies = 0, cargo = 0, tests = 0;
  // The tallies are independent, so one row may count in several of them.
  for (const auto& r : rows) {
    if (r.state == 'R') ++runnable;
    if (r.state == 'Z') ++zombies;
    if (is_cargo_row(r.command)) ++cargo;
    if (is_test_row(r.command)) ++tests;
  }
  s.processes = rows.size();
  s.runnable = runnable;
  s.zombies = zombies;
  s.cargo_processes = cargo;
  s.test_processes = tests;

  // The three highest, equal percentages in census order: what a stable sort of
  // a copy would keep, without copying every command line.
  std::vector<std::size_t> best;
  // `best` holds row indexes, highest percentage first. Percentages 10, 40, 40, 50 give [0],
  // [1,0], [1,2,0] and then [3,1,2] once the fourth entry is dropped.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto at = best.begin();
    while (at != best.end() && rows[*at].cpu_percent >= rows[i].cpu_percent) ++at;
    if (at - best.begin() < 3) best.insert(at, i);
    if (best.size() > 3) best.pop_back();
  }
  for (std::size_t i : best) s.top_cpu.push_back(rows[i]);

  s.top_names = top_name_rows(rows);
  s.top_parents = top_parent_rows(rows);
  // The move must follow every use of the local rows above; the lists hold their own copies of
  // names and commands.
  s.rows = std::move(rows);

  std::vector<std::string> notes;
  const auto live = spawn_gate::live_rows(home.path() / "registry.json", notes);
  std::uint64_t leads = 0;
  for (const auto& row : live)
    if (row.role_level) ++leads;
  // A live row is either a lead or a worker, so the two counts add up to live_rows and the
  // subtraction cannot wrap.
  s.live_rows = live.size();
  s.leads = leads;
  s.workers = live.size() - leads;

  if (auto out = sources.run("vm_stat", {}))
    if (auto m = parse_vm_stat_memory(*out)) {
      s.compressor_gb = m->first;
      s.compressed_gb = m->second;
    }
  // The platform's swap report where it has one; else the kernel's figures.
  const machine::MemInfo mem = machine::read_meminfo();
  if (auto out = sources.run("sysctl", {"-n", "vm.swapusage"}); out && parse_swapusage_mb(*out)) {
    const auto sw = *parse_swapusage_mb(*out);
    // The parser returns megabytes, so 2048 becomes 2.0.
    s.swap_total_gb = sw.first / 1024.0;
    s.swap_used_gb = sw.second / 1024.0;
  } else if (mem.swap_total && mem.swap_free && *mem.swap_total > 0 && *mem.swap_free <= *mem.swap_total) {
    // The conditions above keep the unsigned subtraction from wrapping. A machine with no swap
    // leaves both figures empty instead of reporting 0.
    s.swap_total_gb = static_cast<double>(*mem.swap_total) / kGiB;
    s.swap_used_gb = static_cast<double>(*mem.swap_total - *mem.swap_free) / kGiB;
  }
  std::optional<double> memsize;
  // The trim is needed because decimal refuses the newline that ends the command's output.
  if (auto out = sources.run("sysctl", {"-n", "hw.memsize"})) memsize = decimal(text::trim(*out));
  if (memsize)
    s.total_mem_gb = *memsize / kGiB;
  else if (mem.total)
    s.total_mem_gb = static_cast<double>(*mem.total) / kGiB;

  s.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  s.throttle_minutes = 60;
  return s;
}

// Returns occupied before stored, in binary gigabytes. One line without a colon or a whole number
// rejects the entire text, so a changed format gives no figure instead of half of one.
std::optional<std::pair<double, double>> parse_vm_stat_memory(std::string_view text) {
  auto nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  const auto at = first.find("page size of");
  if (at == std::string_view::npos) return std::nullopt;
  // 12 is the length of "page size of"; the next word has to be the size in bytes.
  const auto after = text::unicode_words(first.substr(at + 12));
  if (after.empty()) return std::nullopt;
  const auto page = whole(after.front());
  if (!page) return std::nullopt;
  std::optional<std::uint64_t> stored, occupied;
  std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Counts end in a period, as in "65536.", which whole would refuse.
    std::string_view value = text::trim(line.substr(colon + 1));
    while (!value.empty() && value.back() == '.') value.remove_suffix(1);
    const auto n = whole(value);
    if (!n) return std::nullopt;
    const std::string_view key = text::trim(line.substr(0, colon));
    if (key == "Pages stored in compressor")
      stored = n;
    else if (key == "Pages occupied by compressor")
      occupied = n;
  }
  if (!stored || !occupied) return std::nullopt;
  const double ps = static_cast<double>(*page);
  // With pages of 16384 bytes, 65536 occupied pages are 1073741824 bytes, so 1.0.
  return std::pair{static_cast<double>(*occupied) * ps / kGiB, static_cast<double>(*stored) * ps / kGiB};
}

// Reads text such as "total = 2048.00M used = 512.25M" into 2048 and 512.25. A total of zero gives
// none, which sends read to the kernel's figures.
std::optional<std::pair<double, double>> parse_swapusage_mb(std::string_view text) {
  const auto w = text::unicode_words(text);
  std::optional<double> total, used;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] != "total" && w[i] != "used") continue;
    std::optional<double> v;
    // The amount is two words on, past the equals sign. Only its leading digits and periods are
    // read, which drops the unit letter; a missing amount clears the value.
    if (i + 2 < w.size()) {
      std::string_view amount = w[i + 2];
      std::size_t n = 0;
      while (n < amount.size() && ((amount[n] >= '0' && amount[n] <= '9') || amount[n] == '.')) ++n;
      v = decimal(amount.substr(0, n));
    }
    (w[i] == "total" ? total : used) = v;
  }
  if (!total || !used || !(*total > 0)) return std::nullopt;
  return std::pair{*total, *used};
}

Json top_name_rows(const std::vector<ProcRow>& rows) {
  struct Tally {
    std::uint64_t count = 0;
    std::unordered_map<std::uint32_t, std::uint64_t> parents;
  };
  // The keys are views into the commands of `rows`, which must stay unchanged until the names are
  // copied into the result.
  std::unordered_map<std::string_view, Tally> names;
  for (const auto& r : rows) {
    const auto w = first_word(r.command);
    if (w.empty()) continue;
    const auto name = last_component(w);
    if (name.empty()) continue;
    auto& t = names[name];
    ++t.count;
    ++t.parents[r.ppid];
  }
  struct Entry {
    std::string_view name;
    std::uint64_t count;
    std::uint32_t ppid;
  };
  std::vector<Entry> list;
  list.reserve(names.size());
  for (const auto& [name, t] : names) {
    std::uint32_t best = 0;
    std::uint64_t most = 0;
    // A map's order is not fixed, so equal counts go to the lowest ppid to keep the answer stable.
    // The first parent has a count of at least 1 and replaces the initial 0.
    for (const auto& [ppid, n] : t.parents)
      if (n > most || (n == most && ppid < best)) best = ppid, most = n;
    list.push_back({name, t.count, best});
  }
  // Names are unique here, so breaking ties by name gives one fixed order whatever the hash order
  // was.
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < 10; ++i) {
    Json e = Json::object();
    e["name"] = std::string(list[i].name);
    e["count"] = list[i].count;
    e["ppid"] = list[i].ppid;
    out.push_back(std::move(e));
  }
  return out;
}

// Counts children by ppid alone, so a parent that is not in the census is still listed, with
// "unavailable" as its command.
Json top_parent_rows(const std::vector<ProcRow>& rows) {
  std::unordered_map<std::uint32_t, const std::string*> command_of;
  std::unordered_map<std::uint32_t, std::uint64_t> children;
  for (const auto& r : rows) {
    command_of[r.pid] = &r.command;  // a later row of the same pid wins
    ++children[r.ppid];
  }
  // Copied into a vector because the map cannot be sorted; equal counts are ordered by the lower
  // pid.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> list(children.begin(), children.end());
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size() && i < 10; ++i) {
    Json e = Json::object();
    e["pid"] = list[i].first;
    e["children"] = list[i].second;
    auto it = command_of.find(list[i].first);
    e["command"] = it == command_of.end() ? std::string("unavailable") : *it->second;
    out.push_back(std::move(e));
  }
  return out;
}

Json mux_server_issues(const std::vector<ProcRow>& rows) {
  Json issues = Json::array();
  // Sorted by socket, so the duplicate findings come out in a fixed order; within a socket the
  // servers keep the census order.
  std::map<std::string, std::vector<const ProcRow*>> by_socket;
  std::unordered_map<std::uint32_t, std::optional<std::string>> session_of;
  for (const auto& r : rows) {
    auto socket = process_owner::mux_server_socket(r.command);
    if (!socket) continue;
    // Recorded before any `continue` below, so servers without an owner problem still count as
    // duplicates.
    by_socket[*socket].push_back(&r);
    const auto answer = process_owner::owner_lease_for_server(r.pid, *socket);
    const auto* lease = std::get_if<process_owner::OwnerLease>(&answer);
    // Stored for every server because the duplicate list names the owner of each, null where no
    // lease was read.
    session_of[r.pid] = lease ? std::optional<std::string>(lease->owner_session) : std::nullopt;
    // A server without a sidecar makes no claim about an owner, so there is nothing to report
    // here.
    if (std::holds_alternative<process_owner::NoSidecar>(answer)) continue;
    if (!lease) {
      Json e = Json::object();
      e["kind"] = "owner_unknown";
      e["socket"] = *socket;
      e["pid"] = r.pid;
      e["command"] = r.command;
      issues.push_back(std::move(e));
      continue;
    }
    // An owner is dead if its pid is gone or now belongs to a process with another start time.
    // Signal 0 only tests for existence; EPERM means the process exists under another user, so
    // that case becomes owner_unknown.
    bool dead;
    if (auto born = process_proof::process_start_time(lease->owner_pid)) {
      // Linux derives start times from the boot time, which a clock step moves:
      // the proof's tolerance, not byte equality, names the same process.
      if (process_proof::same_start_time(lease->owner_birth, *born)) continue;
      dead = true;
    } else {
      // The start time is unreadable: the signal probe tells gone from not ours to ask.
      dead = ::kill(static_cast<pid_t>(lease->owner_pid), 0) != 0 && errno != EPERM;
    }
    Json e = Json::object();
    e["kind"] = issue_kind_text(dead);
    e["socket"] = *socket;
    e["pid"] = r.pid;
    e["owner_session"] = lease->owner_session;
    e["command"] = r.command;
    issues.push_back(std::move(e));
  }
  // Runs after the pass over the rows because a duplicate shows only once all servers of a socket
  // are known. One server can therefore appear in an owner finding and in a duplicate finding.
  for (const auto& [socket, servers] : by_socket) {
    if (servers.size() < 2) continue;
    Json list = Json::array();
    for (const ProcRow* r : servers) {
      Json e = Json::object();
      e["pid"] = r->pid;
      const auto& session = session_of[r->pid];
      e["owner_session"] = session ? Json(*session) : Json(nullptr);
      e["command"] = r->command;
      list.push_back(std::move(e));
    }
    Json e = Json::object();
    e["kind"] = "duplicate_socket_servers";
    e["socket"] = socket;
    e["servers"] = std::move(list);
    issues.push_back(std::move(e));
  }
  return issues;
}

}  // namespace jiv::machine_sample::probe
