/*
 * Samples the CPU time of every readable process at a fixed period and reports how much went to
 * this system's own programs, to builds and to the rest. Each tick goes from the probe through
 * scan, which classifies command lines into rows, and then into a live accumulator and a kept list
 * of samples. The accumulator yields bucket lines while the run goes on; at the end fold works
 * over the whole list to make the summary. Kernel CPU counters are cumulative, so both paths need
 * a baseline: the first sample that has rows provides it, and a process first seen later counts in
 * full.
 */
#include "fleet/reader_cost/reader_cost.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ostream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "os/census/census.h"
#include "os/machine/machine.h"

namespace jiv::reader_cost {

namespace {

constexpr std::uint64_t kBucketMs = 10'000;
// Also limits what a run holds in memory: at the shortest period of 250 ms, 3600 s gives about
// 14,400 samples.
constexpr std::uint64_t kMaxWindowS = 3600;
constexpr std::uint64_t kMinEveryMs = 250;

// The programs of this system, compared as whole base names. The list is the
// one the report has always used, names of programs outside this build included.
constexpr std::string_view kOwn[] = {"jiv",          "jiv-py",           "vizira",           "jiv-agents",
                                     "jiv-gh-proxy", "jiv-agents-daemon", "jiv-agents-worker", "jiv-footprint-cause"};
// Matched as whole base names, so "/usr/bin/cc" is a build but "gcc" becomes "other:gcc".
constexpr std::string_view kBuild[] = {"cc", "ld", "rustc", "cargo"};

bool own_program(std::string_view name) { return std::find(std::begin(kOwn), std::end(kOwn), name) != std::end(kOwn); }

std::string_view base_name(std::string_view word) {
  auto at = word.rfind('/');
  return at == std::string_view::npos ? word : word.substr(at + 1);
}

// IEEE 754 total order as an integer key: larger key, larger value.
std::int64_t total_order_key(double d) {
  // Flipping every bit but the sign of a negative value reverses the order of the negatives, so
  // integer comparison agrees with numeric order; -0.0 becomes -1, just below +0.0 at 0. Unlike a
  // plain double comparison, this stays a valid sort order even with a NaN present.
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// Pearson correlation in two passes, means first and then the sums of deviations. Both series must
// be non-empty and equally long, since y is read by x's indexes; fold passes one entry per bucket
// for each.
std::optional<double> pearson(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  // A flat series has no correlation to speak of.
  constexpr double kFlat = 2.220446049250313e-16;
  // Also keeps the division below from dividing by zero; the empty result becomes null in the
  // summary's JSON.
  if (sxx <= kFlat || syy <= kFlat) return std::nullopt;
  return sxy / (std::sqrt(syy) * std::sqrt(sxx));
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

// The rfind from position 0 is a prefix test. classify returns "build", "other:" plus a name, or
// an own program with up to two words, so whatever passes both tests is an own program.
bool is_own(std::string_view cls) { return cls != "build" && cls.rfind("other:", 0) != 0; }

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// of the printed line.
Json BucketStat::to_json() const {
  Json j = Json::object();
  j["kind"] = "reader_cost_bucket";
  j["t_start_ms"] = t_start_ms;
  j["load_1m"] = load_1m;
  j["machine_cpu_s"] = machine_cpu_s;
  j["jiv_cpu_s"] = jiv_cpu_s;
  j["build_cpu_s"] = build_cpu_s;
  j["jiv_procs"] = jiv_procs;
  return j;
}

void BucketAccumulator::push(const Sample& s) {
  // A sample stamped before the start, as after a wall clock step back, falls into the first
  // bucket instead of wrapping around as an unsigned difference.
  const std::uint64_t since = s.t_ms > start_ms_ ? s.t_ms - start_ms_ : 0;
  // A sample 25,000 ms after the start gets index 2, and the loop below opens buckets up to that
  // one if they are not there yet.
  const std::size_t index = static_cast<std::size_t>(since / kBucketMs);
  // A tick longer than a bucket leaves empty buckets behind it.
  while (buckets_.size() < index + 1) {
    Partial p;
    p.start_ms = start_ms_ + kBucketMs * buckets_.size();
    buckets_.push_back(p);
  }
  Partial& b = buckets_[index];
  b.load_sum += s.load_1m;
  ++b.samples;
  // Must return before primed_ is set: an empty scan is no baseline, and counting it as one would
  // charge the next sample with the whole past CPU time of every process.
  if (s.rows.empty()) return;
  const auto own_rows = static_cast<std::uint64_t>(
      std::count_if(s.rows.begin(), s.rows.end(), [](const Row& r) { return is_own(r.cls); }));
  b.peak_own_rows = std::max(b.peak_own_rows, own_rows);
  for (const Row& r : s.rows) {
    // last_cpu_ outlives the buckets, so the time between two sightings goes to the bucket of the
    // later one: 2 s and then 5 s adds 3 s there. A counter that went down, as when a pid is
    // reused, adds nothing and becomes the new baseline.
    auto [it, fresh] = last_cpu_.try_emplace(r.pid, r.cpu_ns);
    std::uint64_t delta_ns = 0;
    if (!fresh) {
      delta_ns = r.cpu_ns > it->second ? r.cpu_ns - it->second : 0;
      it->second = r.cpu_ns;
    } else if (primed_) {
      // Born during the run: all its time was spent in it. The first sample
      // with rows only sets the baseline.
      delta_ns = r.cpu_ns;
    }
    const double secs = static_cast<double>(delta_ns) / 1e9;
    b.machine_cpu_s += secs;
    if (r.cls == "build")
      b.build_cpu_s += secs;
    else if (is_own(r.cls))
      b.own_cpu_s += secs;
  }
  primed_ = true;
}

// Load is the mean over the bucket's samples, and 0 for a bucket that got none. Nothing is
// consumed, so run_with can call this after every tick while the last bucket is still filling.
std::vector<BucketStat> BucketAccumulator::finish() const {
  std::vector<BucketStat> out;
  out.reserve(buckets_.size());
  for (const Partial& p : buckets_)
    out.push_back({p.start_ms, p.samples ? p.load_sum / static_cast<double>(p.samples) : 0.0, p.machine_cpu_s,
                   p.own_cpu_s, p.build_cpu_s, p.peak_own_rows});
  return out;
}

Json Summary::to_json() const {
  // An absent correlation is written as null, so the key is present in every summary.
  auto opt = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["kind"] = "reader_cost_summary";
  j["window_s"] = window_s;
  j["every_ms"] = every_ms;
  j["samples"] = samples;
  j["capacity_cores"] = capacity_cores;
  j["machine_cpu_s"] = machine_cpu_s;
  j["busy_fraction"] = busy_fraction;
  Json load = Json::object();
  load["first"] = load_1m.first;
  load["last"] = load_1m.last;
  load["min"] = load_1m.min;
  load["max"] = load_1m.max;
  j["load_1m"] = std::move(load);
  j["jiv_cpu_s"] = jiv_cpu_s;
  j["jiv_share"] = jiv_share;
  j["build_cpu_s"] = build_cpu_s;
  j["r_load_jiv"] = opt(r_load_jiv);
  j["r_load_build"] = opt(r_load_build);
  j["edge"] = edge;
  Json classes_json = Json::array();
  for (const ClassStat& c : classes) {
    Json row = Json::object();
    row["class"] = c.cls;
    row["cpu_s"] = c.cpu_s;
    row["share"] = c.share;
    row["births"] = c.births;
    row["max_concurrent"] = c.max_concurrent;
    row["mean_life_s"] = c.mean_life_s;
    classes_json.push_back(std::move(row));
  }
  j["classes"] = std::move(classes_json);
  j["observer_cpu_s"] = observer_cpu_s;
  j["unreadable"] = unreadable;
  j["sampled_births"] = sampled_births;
  j["missed_cpu_bound_s"] = missed_cpu_bound_s;
  return j;
}

// A flag that takes a value consumes the next word whatever it looks like, and a repeated flag
// overrides the earlier one.
Result<ReaderCostArgs, std::string> parse_args(const std::vector<std::string>& words) {
  auto err = [](std::string m) { return Result<ReaderCostArgs, std::string>(tl::make_unexpected(std::move(m))); };
  ReaderCostArgs a;
  bool window = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--readers") {
      if (i + 1 >= words.size()) return err("--readers needs a value in seconds");
      const std::string& v = words[++i];
      auto secs = text::parse_decimal<std::uint64_t>(v);
      if (!secs) return err("invalid --readers value '" + v + "': must be an integer of seconds in the 10 to 3600 range");
      if (*secs == 0)
        return err("invalid --readers value '0': window must be 10 to 3600 seconds (1 to 9 runs a smoke window)");
      if (*secs > kMaxWindowS) return err("invalid --readers value '" + v + "': window must be 10 to 3600 seconds");
      a.window_s = *secs;
      window = true;
    } else if (w == "--every-ms") {
      if (i + 1 >= words.size()) return err("--every-ms needs a value in milliseconds");
      const std::string& v = words[++i];
      auto ms = text::parse_decimal<std::uint64_t>(v);
      if (!ms) return err("invalid --every-ms value '" + v + "': must be an integer of milliseconds");
      // Too short a period is raised, not refused: 100 becomes 250.
      a.every_ms = std::max(*ms, kMinEveryMs);
    } else if (w == "-J" || w == "--json") {
      a.json = true;
    }
  }
  // Checked after the loop because --readers may stand anywhere among the words.
  if (!window) return err("missing --readers <secs>: the window must be 10 to 3600 seconds (1 to 9 runs a smoke window)");
  return a;
}

// Builds the class from the program's base name and its first two words that are not flags.
// "python3 /opt/jiv-py sync --fast now later" becomes "jiv-py sync now": the interpreter is
// dropped, the flag skipped, and the third plain word left out.
std::string classify(std::string_view command) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < command.size();) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    std::size_t j = i;
    while (j < command.size() && !std::isspace(static_cast<unsigned char>(command[j]))) ++j;
    if (j > i) words.push_back(command.substr(i, j - i));
    i = j;
  }
  if (words.empty()) return "other:unknown";
  std::string_view program = base_name(words[0]);
  std::size_t rest = 1;
  // An interpreter running one of the system's programs is that program.
  if (program.size() >= 6 && program.rfind("python", 0) == 0) {
    // Zero can mean "not found" because the search starts at word 1, word 0 being the interpreter.
    std::size_t found = 0;
    for (std::size_t k = 1; k < words.size() && !found; ++k)
      if (own_program(base_name(words[k]))) found = k;
    if (!found) return "other:" + std::string(program);
    program = base_name(words[found]);
    rest = found + 1;
  } else if (std::find(std::begin(kBuild), std::end(kBuild), program) != std::end(kBuild)) {
    return "build";
  }
  if (!own_program(program)) return "other:" + std::string(program);
  std::string cls(program);
  int kept = 0;
  for (std::size_t k = rest; k < words.size() && kept < 2; ++k) {
    // Only the flag itself is skipped; a value given as a separate word counts, so "jiv --root x
    // list" becomes "jiv x list".
    if (words[k].rfind('-', 0) == 0) continue;
    cls += ' ';
    cls += words[k];
    ++kept;
  }
  return cls;
}

void print_bucket(const BucketStat& b) {
  std::ostream& out = std_streams::out();
  out << json_text::compact_dumps(b.to_json()) << '\n';
  out.flush();
}

// Follows each process through all samples, sums CPU per class, then derives shares, load
// correlations and the load's trend from the same samples.
Summary fold(const std::vector<Sample>& samples, std::uint64_t window_s, std::uint64_t every_ms,
             std::uint64_t unreadable, double capacity_cores, double observer_cpu_s) {
  Summary s;
  s.window_s = window_s;
  s.every_ms = every_ms;
  s.samples = samples.size();
  s.capacity_cores = capacity_cores;
  s.observer_cpu_s = observer_cpu_s;
  s.unreadable = unreadable;
  // The code below reads the first and last sample, so an empty run ends here with its totals at
  // zero.
  if (samples.empty()) return s;

  // The first sample with rows is the baseline, the same rule the accumulator keeps with primed_.
  std::optional<std::size_t> base;
  for (std::size_t i = 0; i < samples.size() && !base; ++i)
    if (!samples[i].rows.empty()) base = i;

  // Keyed by class first and pid second, so a process seen under two classes has a track in each.
  std::map<std::string, std::map<std::uint32_t, PidTrack>> tracks;
  std::map<std::string, std::uint64_t> peaks;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& sm = samples[i];
    std::map<std::string, std::uint64_t> counts;
    for (const Row& r : sm.rows) {
      auto& by_pid = tracks[r.cls];
      // The first sighting fills both ends of the track; later ones move only the last values.
      auto [it, fresh] = by_pid.try_emplace(r.pid, PidTrack{i, r.cpu_ns, r.cpu_ns, sm.t_ms, sm.t_ms});
      if (!fresh) {
        it->second.last_cpu_ns = r.cpu_ns;
        it->second.last_t_ms = sm.t_ms;
      }
      ++counts[r.cls];
    }
    // Concurrency is counted within one sample, so processes that were never seen together do not
    // add up.
    for (const auto& [cls, n] : counts) peaks[cls] = std::max(peaks[cls], n);
  }

  for (const auto& [cls, by_pid] : tracks) {
    ClassStat c;
    c.cls = cls;
    std::uint64_t ns = 0;
    double life = 0;
    for (const auto& [pid, t] : by_pid) {
      // A process in the baseline sample going from 4 s to 6.5 s adds 2.5 s. One first seen later
      // and last read at 1.2 s adds all 1.2 s and counts as a birth.
      if (base && t.first_sample == *base) {
        ns += t.last_cpu_ns > t.first_cpu_ns ? t.last_cpu_ns - t.first_cpu_ns : 0;
      } else {
        // Born during the window: its whole time was spent in it.
        ns += t.last_cpu_ns;
        ++c.births;
      }
      // Life is the time between first and last sighting, so a process seen in a single sample
      // adds 0 and pulls the mean down.
      life += static_cast<double>(t.last_t_ms > t.first_t_ms ? t.last_t_ms - t.first_t_ms : 0) / 1000.0;
    }
    c.cpu_s = static_cast<double>(ns) / 1e9;
    c.mean_life_s = by_pid.empty() ? 0 : life / static_cast<double>(by_pid.size());
    c.max_concurrent = peaks.count(cls) ? peaks[cls] : 0;
    s.machine_cpu_s += c.cpu_s;
    s.sampled_births += c.births;
    if (is_own(cls)) s.jiv_cpu_s += c.cpu_s;
    if (cls == "build") s.build_cpu_s = c.cpu_s;
    s.classes.push_back(std::move(c));
  }
  // Shares need the finished machine total, hence a second pass; with no CPU time measured they
  // stay 0.
  if (s.machine_cpu_s > 0)
    for (ClassStat& c : s.classes) c.share = c.cpu_s / s.machine_cpu_s;
  // Largest first; equal CPU keeps the byte order the map gave the names.
  std::stable_sort(s.classes.begin(), s.classes.end(), [](const ClassStat& a, const ClassStat& b) {
    return total_order_key(a.cpu_s) > total_order_key(b.cpu_s);
  });

  // The fold's buckets start at the first sample, not at the run's start.
  BucketAccumulator acc(samples.front().t_ms);
  for (const Sample& sm : samples) acc.push(sm);
  const auto buckets = acc.finish();
  // With fewer than six buckets both correlations stay empty.
  if (buckets.size() >= 6) {
    std::vector<double> load, own, build;
    for (const auto& b : buckets) {
      load.push_back(b.load_1m);
      own.push_back(b.jiv_cpu_s);
      build.push_back(b.build_cpu_s);
    }
    s.r_load_jiv = pearson(load, own);
    s.r_load_build = pearson(load, build);
  }

  s.load_1m.first = samples.front().load_1m;
  s.load_1m.last = samples.back().load_1m;
  bool any = false;
  for (const Sample& sm : samples) {
    // A NaN taken as the first minimum or maximum would stay there, since comparisons with it are
    // false.
    if (std::isnan(sm.load_1m)) continue;
    s.load_1m.min = any ? std::min(s.load_1m.min, sm.load_1m) : sm.load_1m;
    s.load_1m.max = any ? std::max(s.load_1m.max, sm.load_1m) : sm.load_1m;
    any = true;
  }
  const double first = s.load_1m.first;
  // The load must move by more than a tenth of its first value, and by more than 0.1 in any case:
  // from 4.0 the margin is 0.4, from 0.2 it is 0.1.
  const double t = 0.1 * std::max(std::fabs(first), 1.0);
  bool rose = false, fell = false;
  for (const Sample& sm : samples) {
    if (sm.load_1m - first > t) rose = true;
    if (first - sm.load_1m > t) fell = true;
  }
  // "both" means some samples lay above the margin and some below it, in whichever order.
  s.edge = rose && fell ? "both" : rose ? "rising" : fell ? "falling" : "none";
  // The requested window, not the measured one.
  s.busy_fraction = window_s > 0 ? s.machine_cpu_s / (static_cast<double>(window_s) * capacity_cores) : 0;
  s.jiv_share = s.machine_cpu_s > 0 ? s.jiv_cpu_s / s.machine_cpu_s : 0;
  // One sampling period for each birth: 6 births at 500 ms give 3.0 s.
  s.missed_cpu_bound_s = static_cast<double>(every_ms) / 1000.0 * static_cast<double>(s.sampled_births);
  return s;
}

std::string report_text(const Summary& s) {
  // The widths match those of the rows below. They are minimums, so a class name over 44
  // characters is printed whole and shifts its row.
  std::string out = fmt::format("{:<44} {:>9} {:>7} {:>6} {:>6}\n", "class", "cpu_s", "share", "births", "concur");
  for (const ClassStat& c : s.classes)
    out += fmt::format("{:<44} {:>9.1f} {:>7.3f} {:>6} {:>6}\n", c.cls, c.cpu_s, c.share, c.births, c.max_concurrent);
  out += fmt::format("window {}s machine {:.1f}s jiv {:.1f}s ({:.1f}%) build {:.1f}s edge {}\n", s.window_s,
                     s.machine_cpu_s, s.jiv_cpu_s, s.jiv_share * 100.0, s.build_cpu_s, s.edge);
  return out;
}

Probe live_probe() {
  Probe p;
  // On Linux the listing is one walk of /proc: there is no count to ask first
  // and no buffer to size.
  p.pids = [] { return census::list_pids(); };
  p.argv = [](std::uint32_t pid) { return census::argv_of(pid); };
  p.cpu_ns = [](std::uint32_t pid) -> std::optional<std::uint64_t> {
    auto st = census::read_stat(pid);
    if (!st) return std::nullopt;
    return census::ticks_to_ns(st->cpu_ticks);
  };
  p.own_cpu_ns = []() -> std::optional<std::uint64_t> {
    auto st = census::read_stat(::getpid());
    if (!st) return std::nullopt;
    return census::ticks_to_ns(st->cpu_ticks);
  };
  // sysconf returns -1 on failure, which run_with turns into one core.
  p.processors = [] { return ::sysconf(_SC_NPROCESSORS_ONLN); };
  p.load_1m = []() -> std::optional<double> {
    auto l = machine::read_loadavg();
    if (!l) return std::nullopt;
    return l->load_1m;
  };
  p.wall_ms = []() -> std::uint64_t {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  };
  // The steady clock decides when the window ends, so setting the system time cannot stretch or
  // cut a run; the wall clock only stamps samples.
  p.monotonic_ms = []() -> std::uint64_t {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  p.sleep_ms = [](std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return p;
}

// A failed process listing still gives a sample, with no rows but with time and load, so the load
// series has no gap.
Sample scan(const Probe& p, double& last_load, std::uint64_t& unreadable) {
  Sample s;
  if (auto pids = p.pids()) {
    s.rows.reserve(pids->size());
    for (std::uint32_t pid : *pids) {
      auto words = p.argv(pid);
      // A process may exit between the listing and these reads, so a failed read is counted and
      // the scan goes on.
      if (!words) {
        ++unreadable;
        continue;
      }
      auto cpu = p.cpu_ns(pid);
      if (!cpu) {
        ++unreadable;
        continue;
      }
      // classify splits the joined text at whitespace again, so an argument that contains spaces
      // counts as several words.
      s.rows.push_back({classify(join_words(*words)), *cpu, pid});
    }
  }
  s.t_ms = p.wall_ms();
  // The caller owns last_load, so a failed read repeats the previous tick's value, or the caller's
  // starting value if none has succeeded yet.
  if (auto load = p.load_1m()) last_load = *load;
  s.load_1m = last_load;
  return s;
}

int run(const std::vector<std::string>& args) {
  return run_with(args, live_probe(), std_streams::out(), std_streams::err());
}

// Returns 2 with the refusal on err before anything is sampled, otherwise 0 after the bucket lines
// and the summary are written to out.
int run_with(const std::vector<std::string>& args, const Probe& probe, std::ostream& out, std::ostream& err) {
  auto parsed = parse_args(args);
  if (!parsed) {
    err << parsed.error() << '\n';
    return 2;
  }
  const ReaderCostArgs a = *parsed;
  const long online = probe.processors();
  // At least one core, because fold divides by this number.
  const double cores = online < 1 ? 1.0 : static_cast<double>(online);
  const auto own_start = probe.own_cpu_ns();
  const std::uint64_t mono_start = probe.monotonic_ms();
  BucketAccumulator live(probe.wall_ms());
  std::vector<Sample> samples;
  double last_load = 0;
  std::uint64_t unreadable = 0;
  std::size_t printed = 0, buckets_before = 0;
  auto print = [&](const BucketStat& b) { out << json_text::compact_dumps(b.to_json()) << '\n'; };
  for (;;) {
    std::uint64_t tick_unreadable = 0;
    Sample s = scan(probe, last_load, tick_unreadable);
    // Must come before the move on the next line, which empties the sample.
    live.push(s);
    samples.push_back(std::move(s));
    auto stats = live.finish();
    // A bucket is printed once its successor has opened; the last stays open.
    if (stats.size() > buckets_before) {
      // With three buckets and one already printed, this prints the second and leaves the third,
      // which can still receive samples.
      for (; printed + 1 < stats.size(); ++printed) print(stats[printed]);
      out.flush();
    }
    buckets_before = stats.size();
    unreadable += tick_unreadable;
    // Tested after the scan, so even the shortest window gets a sample and no sleep follows the
    // last one. A 2 s window at 1000 ms takes about three samples.
    if (probe.monotonic_ms() - mono_start >= a.window_s * 1000) break;
    probe.sleep_ms(a.every_ms);
  }
  const auto stats = live.finish();
  // No more samples will come, so the bucket held back as open is printed too.
  for (; printed < stats.size(); ++printed) print(stats[printed]);
  // Read before fold, so the observer's cost covers the sampling and bucket printing but not the
  // summary. If either reading failed, the cost is reported as 0.
  const auto own_end = probe.own_cpu_ns();
  const double observer =
      own_start && own_end ? static_cast<double>(*own_end > *own_start ? *own_end - *own_start : 0) / 1e9 : 0.0;
  const Summary summary = fold(samples, a.window_s, a.every_ms, unreadable, cores, observer);
  if (a.json)
    out << json_text::compact_dumps(summary.to_json()) << '\n';
  else
    out << report_text(summary);
  out.flush();
  return 0;
}

}  // namespace jiv::reader_cost
