// The reader-cost sampler over made-up ticks: its arguments, the classes, the
// buckets, the fold and the report, and one short run over real children.
#include "fleet/reader_cost/reader_cost.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::reader_cost {
namespace {

// Takes CPU time in seconds and stores whole nanoseconds. Rounding, not truncating, keeps a
// decimal such as 0.1 s at exactly 100000000 ns, so the sums checked below come out as written.
Row row(std::string cls, double cpu_s, std::uint32_t pid) {
  return {std::move(cls), static_cast<std::uint64_t>(std::llround(cpu_s * 1e9)), pid};
}

// Puts the time first so that a list of samples reads as a timeline; the sample itself holds rows,
// then time, then load.
Sample at(std::uint64_t t_ms, std::vector<Row> rows, double load = 1.0) { return {std::move(rows), t_ms, load}; }

TEST(ReaderCostArgs, WindowsPeriodsAndTheSevenRefusals) {
  // Words the parser doesn't know ("intel", "--whatever") are passed over, a leading plus sign is
  // accepted, and a period of 10 ms is raised to the 250 ms floor instead of being refused.
  auto plus = parse_args({"intel", "--readers", "+15", "--every-ms", "10", "--whatever", "-J"});
  ASSERT_TRUE(plus) << plus.error();
  EXPECT_EQ(plus->window_s, 15u);
  EXPECT_EQ(plus->every_ms, 250u);
  EXPECT_TRUE(plus->json);
  // A repeated flag takes its last value, so 9 gives way to 5. A period of 0 goes to the same 250
  // ms floor, and a window below 10 seconds is still accepted.
  auto smoke = parse_args({"--every-ms", "0", "--readers", "9", "--readers", "5"});
  ASSERT_TRUE(smoke);
  EXPECT_EQ(smoke->window_s, 5u);
  EXPECT_EQ(smoke->every_ms, 250u);
  EXPECT_FALSE(smoke->json);
  EXPECT_EQ(parse_args({"--readers", "3600"})->every_ms, 1000u);

  // Each pair holds the words and the exact message they must give. A value that isn't a number,
  // or overflows one, gets the "must be an integer" text, while a number outside the range gets
  // the "window must be" text. The smoke hint goes with 0 but not with 3601.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--json"}, "missing --readers <secs>: the window must be 10 to 3600 seconds (1 to 9 runs a smoke window)"},
      {{"--readers"}, "--readers needs a value in seconds"},
      {{"--readers", "10s"}, "invalid --readers value '10s': must be an integer of seconds in the 10 to 3600 range"},
      {{"--readers", "-5"}, "invalid --readers value '-5': must be an integer of seconds in the 10 to 3600 range"},
      {{"--readers", "+"}, "invalid --readers value '+': must be an integer of seconds in the 10 to 3600 range"},
      {{"--readers", ""}, "invalid --readers value '': must be an integer of seconds in the 10 to 3600 range"},
      {{"--readers", "99999999999999999999"},
       "invalid --readers value '99999999999999999999': must be an integer of seconds in the 10 to 3600 range"},
      {{"--readers", "0"}, "invalid --readers value '0': window must be 10 to 3600 seconds (1 to 9 runs a smoke window)"},
      {{"--readers", "3601"}, "invalid --readers value '3601': window must be 10 to 3600 seconds"},
      {{"--readers", "10", "--every-ms"}, "--every-ms needs a value in milliseconds"},
      {{"--readers", "10", "--every-ms", "1e3"}, "invalid --every-ms value '1e3': must be an integer of milliseconds"},
  };
  for (const auto& [words, message] : refused) {
    auto a = parse_args(words);
    ASSERT_FALSE(a) << message;
    EXPECT_EQ(a.error(), message);
  }
}

TEST(ReaderCostClassify, OwnProgramsInterpretersBuildsAndOthers) {
  // An interpreter is looked through only when it runs one of the own programs, so "python3
  // script.py" stays other:python3. For own programs the path before the program name goes, words
  // starting with a dash are dropped, and at most two of the remaining words are kept: "-m --flag
  // a b c" leaves "a b". Those words keep their slashes, as "./a/b" shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"python3 /opt/bin/jiv-agents hook stop", "jiv-agents hook stop"},
      {"python3 script.py", "other:python3"},
      {"python3.12", "other:python3.12"},
      {"python /x/jiv-py -m --flag a b c", "jiv-py a b"},
      {"pythonx cc", "other:pythonx"},  // the build list is not looked through
      {"/usr/bin/cc -c x.c", "build"},
      {"cargo build", "build"},
      {"jiv agents top --json", "jiv agents top"},
      {"jiv -x", "jiv"},
      {"/usr/local/bin/jiv-agents hook pre-tool-use --harness claude", "jiv-agents hook pre-tool-use"},
      {"jiv-agents-daemon  ./a/b   c", "jiv-agents-daemon ./a/b c"},
      {"", "other:unknown"},
      {"  \t ", "other:unknown"},
      {"/bin/zsh -l", "other:zsh"},
      {"node jiv", "other:node"},
  };
  for (const auto& [command, cls] : cases) EXPECT_EQ(classify(command), cls) << command;
  // The check works on the class, not on the command. "build" has to match as a whole word and
  // "other:" as a prefix, which is why "builder" still counts as own.
  EXPECT_TRUE(is_own("jiv agents top"));
  EXPECT_FALSE(is_own("build"));
  EXPECT_FALSE(is_own("other:zsh"));
  EXPECT_TRUE(is_own("builder"));
}

TEST(ReaderCostBuckets, TheFirstSampleWithRowsIsTheBaselineAndLaterBirthsCountWhole) {
  // The start time fixes the bucket bounds: buckets are 10 seconds wide and begin at 1000, 11000
  // and 21000 ms, whenever the samples themselves arrive.
  BucketAccumulator acc(1000);
  acc.push(at(1000, {}, 2.0));  // no rows: only the load counts
  // These totals were run up before the window, so they only set the baseline: the 5, 3 and 1
  // seconds add nothing to any bucket.
  acc.push(at(1500, {row("jiv", 5, 1), row("build", 3, 2), row("other:zsh", 1, 3)}, 4.0));
  // Against the baseline pid 1 adds 1 s, pid 2 adds 0.5 s and pid 3 adds 0.25 s. Pid 4 is new, so
  // its whole 2 s count, which brings the machine to 3.75 s.
  acc.push(at(9000, {row("jiv", 6, 1), row("build", 3.5, 2), row("other:zsh", 1.25, 3), row("jiv-py x", 2, 4)}, 3.0));
  // A tick past 20 s leaves the second bucket empty; pid 2 went backwards.
  acc.push(at(25000, {row("jiv", 6.5, 1), row("build", 1, 2)}, 1.0));
  const auto stats = acc.finish();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].t_start_ms, 1000u);
  // The mean of 2, 4 and 3: the sample without rows counts towards the load although it can't be
  // the baseline.
  EXPECT_DOUBLE_EQ(stats[0].load_1m, 3.0);
  EXPECT_DOUBLE_EQ(stats[0].jiv_cpu_s, 1.0 + 2.0);
  EXPECT_DOUBLE_EQ(stats[0].build_cpu_s, 0.5);
  EXPECT_DOUBLE_EQ(stats[0].machine_cpu_s, 1.0 + 2.0 + 0.5 + 0.25);
  EXPECT_EQ(stats[0].jiv_procs, 2u);
  EXPECT_EQ(stats[1].t_start_ms, 11000u);
  // A bucket no sample fell into is still listed, with zeros; the load of the bucket before isn't
  // carried over.
  EXPECT_EQ(stats[1].load_1m, 0.0);
  EXPECT_EQ(stats[1].machine_cpu_s, 0.0);
  EXPECT_EQ(stats[2].t_start_ms, 21000u);
  // Only pid 1 adds here, 6.5 less 6. The fall of pid 2 from 3.5 to 1 counts as zero, since a
  // negative step would take CPU time away from the bucket.
  EXPECT_DOUBLE_EQ(stats[2].machine_cpu_s, 0.5);
  EXPECT_EQ(stats[2].build_cpu_s, 0.0);
  EXPECT_EQ(acc.finish().size(), 3u) << "finish leaves the accumulator as it was";
  // Compared as text, not as parsed JSON, so that a change in key order or in the way a zero is
  // written also fails.
  EXPECT_EQ(json_text::compact_dumps(stats[1].to_json()),
            R"({"kind":"reader_cost_bucket","t_start_ms":11000,"load_1m":0.0,"machine_cpu_s":0.0,"jiv_cpu_s":0.0,)"
            R"("build_cpu_s":0.0,"jiv_procs":0})");
}

TEST(ReaderCostFold, ClassesTakeTheirWindowsCpuBirthsAndLives) {
  // Pids 1 to 3 are the baseline. Pid 4 is born in the second sample and gone by the third, and
  // pid 5 is born in the third, so the fold has to follow each pid across samples where it may be
  // missing.
  const std::vector<Sample> samples = {
      at(0, {row("jiv", 10, 1), row("other:b", 1, 2), row("other:a", 1, 3)}),
      at(1000, {row("jiv", 11, 1), row("other:b", 2, 2), row("other:a", 2, 3), row("jiv", 0.5, 4)}),
      at(2000, {row("jiv", 12, 1), row("other:b", 2, 2), row("other:a", 2, 3), row("build", 3, 5)}),
  };
  // The arguments that the checks below pin down are a 10 s window, a 1000 ms period, 4 unreadable
  // processes and a capacity of 2 cores.
  const Summary s = fold(samples, 10, 1000, 4, 2.0, 0.25);
  ASSERT_EQ(s.classes.size(), 4u);
  EXPECT_EQ(s.classes[0].cls, "build");  // 3 s, born in the third sample
  EXPECT_EQ(s.classes[1].cls, "jiv");    // 2 s of pid 1 and the whole 0.5 s of pid 4
  EXPECT_EQ(s.classes[2].cls, "other:a");
  EXPECT_EQ(s.classes[3].cls, "other:b");  // equal to other:a: byte order
  EXPECT_DOUBLE_EQ(s.classes[1].cpu_s, 2.5);
  EXPECT_EQ(s.classes[1].births, 1u);
  EXPECT_EQ(s.classes[1].max_concurrent, 2u);
  // Pid 1 was seen from 0 to 2000 ms and pid 4 only once. A life runs from first to last sighting,
  // so the mean is (2 + 0) / 2 = 1 s.
  EXPECT_DOUBLE_EQ(s.classes[1].mean_life_s, (2.0 + 0.0) / 2);
  EXPECT_EQ(s.classes[0].mean_life_s, 0.0);  // seen once
  EXPECT_DOUBLE_EQ(s.machine_cpu_s, 7.5);
  EXPECT_DOUBLE_EQ(s.jiv_cpu_s, 2.5);
  EXPECT_DOUBLE_EQ(s.build_cpu_s, 3.0);
  EXPECT_DOUBLE_EQ(s.jiv_share, 2.5 / 7.5);
  EXPECT_DOUBLE_EQ(s.classes[0].share, 0.4);
  // The capacity is the window times the cores, 10 x 2 = 20 core-seconds, of which 7.5 were used.
  EXPECT_DOUBLE_EQ(s.busy_fraction, 7.5 / 20.0);
  EXPECT_EQ(s.sampled_births, 2u);
  // Each sampled birth adds one period to the bound: 2 births at 1 s each. Processes already there
  // in the first sample aren't births.
  EXPECT_DOUBLE_EQ(s.missed_cpu_bound_s, 2.0);
  EXPECT_EQ(s.unreadable, 4u);
  EXPECT_EQ(s.samples, 3u);
  EXPECT_FALSE(s.r_load_jiv);  // one bucket
  EXPECT_EQ(report_text(s),
            "class                                            cpu_s   share births concur\n"
            "build                                              3.0   0.400      1      1\n"
            "jiv                                                2.5   0.333      1      2\n"
            "other:a                                            1.0   0.133      0      1\n"
            "other:b                                            1.0   0.133      0      1\n"
            "window 10s machine 7.5s jiv 2.5s (33.3%) build 3.0s edge none\n");
  const auto j = s.to_json();
  // Holds only while the JSON object keeps insertion order; one sorted by name would put other
  // keys ahead of "kind".
  EXPECT_EQ(j.begin().key(), "kind");
  EXPECT_EQ(j["kind"], "reader_cost_summary");
  EXPECT_EQ(json_text::compact_dumps(j["load_1m"]), R"({"first":1.0,"last":1.0,"min":1.0,"max":1.0})");
  EXPECT_EQ(json_text::compact_dumps(j["classes"][1]),
            R"({"class":"jiv","cpu_s":2.5,"share":0.3333333333333333,"births":1,"max_concurrent":2,"mean_life_s":1.0})");
}

TEST(ReaderCostFold, CorrelationsNeedSixBucketsAndVariance) {
  // Places one sample at the start of each 10-second bucket. CPU figures are running totals, as a
  // real process reports them, so each bucket receives the difference from the sample before.
  auto series = [](int buckets, bool flat_load) {
    std::vector<Sample> out;
    double cpu = 0, build = 0;
    for (int k = 0; k < buckets; ++k) {
      cpu += 1.0 + k;  // the own CPU per bucket rises with the load
      build += (k % 2) ? 2.0 : 0.5;
      out.push_back(at(static_cast<std::uint64_t>(k) * 10'000, {row("jiv", cpu, 1), row("build", build, 2)},
                       flat_load ? 1.0 : 1.0 + k));
    }
    return out;
  };
  // Five buckets are one too few, even though load and CPU vary here just as they do in the
  // six-bucket run.
  EXPECT_FALSE(fold(series(5, false), 50, 1000, 0, 1, 0).r_load_jiv);
  const Summary six = fold(series(6, false), 60, 1000, 0, 1, 0);
  ASSERT_TRUE(six.r_load_jiv);
  ASSERT_TRUE(six.r_load_build);
  // The first bucket is the baseline (0 CPU); the rest rise with the load.
  EXPECT_GT(*six.r_load_jiv, 0.9);
  // Own CPU per bucket is 0, 2, 3, 4, 5, 6 against loads 1 to 6, a correlation of about 0.99.
  // Build CPU is 0, 2, 0.5, 2, 0.5, 2, which gives only about 0.4.
  EXPECT_LE(*six.r_load_jiv, 1.0);
  EXPECT_LT(std::fabs(*six.r_load_build), 0.9);
  // A constant load has no variance, so the coefficient would divide by zero. The result is absent
  // and appears in the JSON as null, not as 0, which would read as "no relation".
  const Summary flat = fold(series(6, true), 60, 1000, 0, 1, 0);
  EXPECT_FALSE(flat.r_load_jiv);
  EXPECT_FALSE(flat.r_load_build);
  EXPECT_TRUE(flat.to_json()["r_load_jiv"].is_null());
}

TEST(ReaderCostFold, EdgesAndTheEmptyRuns) {
  // Measured against the first load, a move of 10% (0.5 to 0.55, 4.0 to 3.6) is no edge, while
  // 12.5% (4.0 to 3.5) is. In 4, 3, 5 the dip in the middle counts as well as the higher end,
  // hence "both".
  const std::vector<std::pair<std::vector<double>, std::string>> cases = {
      {{2.0, 2.1, 2.3}, "rising"}, {{0.5, 0.55}, "none"}, {{4.0, 3.0, 5.0}, "both"}, {{4.0, 3.5}, "falling"},
      {{4.0, 3.6}, "none"},
  };
  for (const auto& [loads, edge] : cases) {
    std::vector<Sample> samples;
    for (std::size_t i = 0; i < loads.size(); ++i) samples.push_back(at(i * 1000, {}, loads[i]));
    const Summary s = fold(samples, 10, 1000, 0, 1, 0);
    EXPECT_EQ(s.edge, edge) << loads.front();
    EXPECT_EQ(s.load_1m.first, loads.front());
    EXPECT_EQ(s.load_1m.last, loads.back());
  }
  // The NaN sits between two good loads: it must neither become the minimum or maximum nor stop
  // the later 1.0 from being taken.
  const Summary nan = fold({at(0, {}, 2.0), at(1, {}, std::nan("")), at(2, {}, 1.0)}, 10, 1000, 0, 1, 0);
  EXPECT_EQ(nan.load_1m.min, 1.0);
  EXPECT_EQ(nan.load_1m.max, 2.0);

  std::vector<Sample> births = {at(0, {row("jiv", 1, 1)})};
  // Each sample holds one process not seen before, and the previous one is gone. That makes seven
  // births at a period of 1 s, a bound of 7 s.
  for (std::uint32_t p = 2; p <= 8; ++p) births.push_back(at(p * 1000, {row("other:x", 0.1, p)}));
  EXPECT_DOUBLE_EQ(fold(births, 10, 1000, 0, 1, 0).missed_cpu_bound_s, 7.0);

  // With no samples at all the shares have a zero denominator; the report must still print its
  // header and its last line, with 0.0% and not NaN.
  const Summary none = fold({}, 30, 250, 0, 4, 0);
  EXPECT_TRUE(none.classes.empty());
  EXPECT_EQ(none.edge, "none");
  EXPECT_FALSE(none.r_load_build);
  EXPECT_EQ(report_text(none), "class                                            cpu_s   share births concur\n"
                               "window 30s machine 0.0s jiv 0.0s (0.0%) build 0.0s edge none\n");
}

// A machine on a scripted clock: each sleep advances both clocks and is written
// into the output, so the test sees when each bucket line came.
struct FakeMachine {
  // The wall clock starts far from the monotonic one, so code that mixed up the two would give
  // bucket times that the tests notice.
  std::uint64_t now = 1'700'000'000'000;
  std::uint64_t mono = 0;
  int ticks = 0;
  bool readable = true;
  std::ostringstream out;

  // The callbacks hold a pointer to this object, so the machine must outlive the probe and must
  // not be moved while the probe is in use.
  Probe probe() {
    Probe p;
    p.pids = [] { return std::vector<std::uint32_t>{10, 11}; };
    p.argv = [this](std::uint32_t pid) -> std::optional<std::vector<std::string>> {
      if (!readable) return std::nullopt;
      return pid == 10 ? std::vector<std::string>{"jiv-agents", "hook", "stop"} : std::vector<std::string>{"cc", "x.c"};
    };
    // Totals grow with the tick count: 0.1 s a tick for pid 10 and 0.05 s for pid 11. Differences
    // between ticks are therefore the same whether the load is read before or after the processes.
    p.cpu_ns = [this](std::uint32_t pid) -> std::optional<std::uint64_t> {
      return static_cast<std::uint64_t>(ticks) * (pid == 10 ? 100'000'000u : 50'000'000u);
    };
    p.own_cpu_ns = [this]() -> std::optional<std::uint64_t> { return static_cast<std::uint64_t>(ticks) * 1'000'000u; };
    p.processors = [] { return 0L; };
    // Reading the load is what advances the tick count, so the fake relies on exactly one such
    // call per tick.
    p.load_1m = [this]() -> std::optional<double> {
      ++ticks;
      if (ticks == 2) return std::nullopt;  // repeats the last load
      return static_cast<double>(ticks);
    };
    p.wall_ms = [this] { return now; };
    p.monotonic_ms = [this] { return mono; };
    p.sleep_ms = [this](std::uint64_t ms) {
      now += ms;
      mono += ms;
      out << "sleep\n";
    };
    return p;
  }
};

// A newline at the end of the text yields no extra empty line, so the last element is the last
// line printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(ReaderCostRun, ATwentyFiveSecondWindowPrintsEachBucketOnceItsSuccessorOpened) {
  FakeMachine m;
  std::ostringstream err;
  ASSERT_EQ(run_with({"--readers", "25", "--every-ms", "5000", "--json"}, m.probe(), m.out, err), 0);
  EXPECT_EQ(err.str(), "");
  const auto lines = lines_of(m.out.str());
  // Ticks at 0, 5, 10, 15, 20 and 25 s: bucket 0 after the 10 s tick, bucket 1
  // after the 20 s tick, bucket 2 only when the window has ended.
  std::vector<std::string> shape;
  // Every line that isn't a sleep mark must parse as JSON; stray text in the output would throw
  // here.
  for (const auto& l : lines) shape.push_back(l == "sleep" ? "sleep" : nlohmann::json::parse(l)["kind"].get<std::string>());
  EXPECT_EQ(shape, (std::vector<std::string>{"sleep", "sleep", "reader_cost_bucket", "sleep", "sleep",
                                             "reader_cost_bucket", "sleep", "reader_cost_bucket",
                                             "reader_cost_summary"}));
  const auto b0 = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(b0["t_start_ms"], 1'700'000'000'000u);
  EXPECT_DOUBLE_EQ(b0["load_1m"].get<double>(), (1.0 + 1.0) / 2);  // the second tick repeated the first load
  EXPECT_DOUBLE_EQ(b0["jiv_cpu_s"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(b0["build_cpu_s"].get<double>(), 0.05);
  EXPECT_EQ(b0["jiv_procs"], 1);
  const auto sum = nlohmann::json::parse(lines.back());
  // Both ends of the window are sampled: 25 s at 5 s apart gives six ticks, not five.
  EXPECT_EQ(sum["samples"], 6);
  EXPECT_EQ(sum["every_ms"], 5000);
  EXPECT_EQ(sum["capacity_cores"], 1.0);  // the processors call said 0
  // The first of the six ticks is the baseline, which leaves five steps of 0.1 s.
  EXPECT_DOUBLE_EQ(sum["jiv_cpu_s"].get<double>(), 0.5);
  // The sampler's own time is measured from before the first tick, so all six ticks of 1 ms count.
  EXPECT_DOUBLE_EQ(sum["observer_cpu_s"].get<double>(), 0.006 - 0.0);
  EXPECT_EQ(sum["edge"], "rising");
}

TEST(ReaderCostRun, NothingReadableStillPrintsEveryBucketAndASummaryAndRefusalsSampleNothing) {
  FakeMachine m;
  m.readable = false;
  std::ostringstream err;
  // Without the JSON flag the buckets still come as JSON lines; only the summary turns into the
  // text table. That is why the loop below picks the buckets out by their opening brace.
  ASSERT_EQ(run_with({"--readers", "12"}, m.probe(), m.out, err), 0);
  const auto lines = lines_of(m.out.str());
  std::vector<std::string> buckets;
  for (const auto& l : lines)
    if (!l.empty() && l.front() == '{') buckets.push_back(l);
  // Twelve seconds fill one bucket and open a second, which is printed although it is cut short.
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(buckets[1])["machine_cpu_s"], 0.0);
  // The edge is still "rising" because the load comes from its own call and doesn't depend on a
  // readable process.
  EXPECT_EQ(lines.back(), "window 12s machine 0.0s jiv 0.0s (0.0%) build 0.0s edge rising");
  EXPECT_EQ(lines[lines.size() - 2], "class                                            cpu_s   share births concur");
  // 13 ticks of two unreadable processes.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sleep"), 12);

  // A refused command returns 2 before touching the probe: no tick, no sleep and nothing on the
  // output stream, only the message on the error stream.
  FakeMachine idle;
  std::ostringstream refused;
  EXPECT_EQ(run_with({"--readers", "0"}, idle.probe(), idle.out, refused), 2);
  EXPECT_EQ(refused.str(), "invalid --readers value '0': window must be 10 to 3600 seconds (1 to 9 runs a smoke window)\n");
  EXPECT_EQ(idle.ticks, 0);
  EXPECT_EQ(idle.out.str(), "");
}

// A real run: a busy loop that names itself like one of the system's programs
// and a sleeping child, over a 5-second smoke window of the live machine.
TEST(ReaderCostRun, AFiveSecondRunOverRealChildrenFindsTheBusyOne) {
  // Takes the argument list by value so that the null pointer execv needs at its end goes onto a
  // copy. The pid returned remains valid for the kill, because exec replaces the program without
  // changing the pid.
  auto start = [](std::vector<const char*> argv) {
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(argv[0], const_cast<char* const*>(argv.data()));
      // Reached only when execv fails. Leaving with _exit keeps the forked copy from running the
      // test program's exit handlers or flushing its buffered output a second time.
      _exit(127);
    }
    return pid;
  };
  // bash's exec -a gives the loop the program word jiv-py.
  const pid_t busy = start({"/bin/bash", "-c", "exec -a jiv-py /bin/bash -c 'while :; do :; done' readers-test-loop"});
  const pid_t idle = start({"/bin/sleep", "30"});
  ASSERT_GT(busy, 0);
  ASSERT_GT(idle, 0);
  std::ostringstream out, err;
  // The result is checked only after both children are killed and reaped: a failed ASSERT leaves
  // the test at once and would leave the busy loop running.
  const int rc = run_with({"--readers", "5", "--every-ms", "500", "-J"}, live_probe(), out, err);
  ::kill(busy, SIGKILL);
  ::kill(idle, SIGKILL);
  ::waitpid(busy, nullptr, 0);
  ::waitpid(idle, nullptr, 0);
  ASSERT_EQ(rc, 0) << err.str();
  const auto lines = lines_of(out.str());
  ASSERT_GE(lines.size(), 2u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(lines[i])["kind"], "reader_cost_bucket") << lines[i];
  const auto sum = nlohmann::json::parse(lines.back());
  ASSERT_EQ(sum["kind"], "reader_cost_summary");
  // Five seconds at 500 ms make eleven ticks with both ends; asking for ten leaves room for a slow
  // machine.
  EXPECT_GE(sum["samples"].get<int>(), 10);
  EXPECT_GT(sum["capacity_cores"].get<double>(), 0.0);
  std::string top_own;
  double busy_cpu = 0;
  bool saw_sleep = false;
  for (const auto& c : sum["classes"]) {
    const std::string cls = c["class"];
    // Classes are sorted by CPU, highest first, so the first own class met is the heaviest one.
    if (top_own.empty() && is_own(cls)) top_own = cls;
    // Matches on the prefix because the class may carry words of the loop's command line after the
    // program name.
    if (cls.rfind("jiv-py", 0) == 0) busy_cpu += c["cpu_s"].get<double>();
    if (cls == "other:sleep") saw_sleep = true;
  }
  EXPECT_EQ(top_own.rfind("jiv-py", 0), 0u) << sum.dump();
  // Other own programs may be running on the live machine, so the loop has to hold more than half
  // of the own CPU, not all of it.
  EXPECT_GT(busy_cpu, sum["jiv_cpu_s"].get<double>() / 2) << sum.dump();
  EXPECT_TRUE(saw_sleep);
}

}  // namespace
}  // namespace jiv::reader_cost
