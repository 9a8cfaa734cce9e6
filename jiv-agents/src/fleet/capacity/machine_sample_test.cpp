// The newest machine sample wherever the journal keeps it, its footer line,
// the load budget and the refusal stamp.
#include "fleet/capacity/machine_sample.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "os/machine/testing/proc_root.h"

namespace jiv::machine_sample {
namespace {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using json_text::Json;

constexpr std::size_t kMiB8 = std::size_t{8} << 20;

std::string sample_line(const std::string& ts, const std::string& data) {
  return R"({"ts":")" + ts + R"(","type":"machine_sample","source":"daemon","data":)" + data + "}";
}
std::string other_line(int i) {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"agent_spawned","source":"daemon","data":{"i":)" + std::to_string(i) +
         "}}";
}

// A journal written the way its writer writes it: through the event store
// (the emitter's way; only `tail` lines are left in the live file, not yet
// imported), or as a plain file an outside writer appends to.
struct SampleJournal {
  bool store;
  fs::path path;

  explicit SampleJournal(bool through_store) : store(through_store) {
    static int n = 0;
    path = t::tree() / ("journal-" + std::to_string(++n)) / "events.jsonl";
    fs::create_directories(path.parent_path());
  }
  void add(const std::vector<std::string>& lines, const std::string& tail = "") {
    std::string text;
    for (const auto& l : lines) {
      if (store) {
        auto r = event_store::append_envelope(path, l);
        ASSERT_TRUE(r) << r.error().message() << " " << l;
      } else {
        text += l + "\n";
      }
    }
    text += tail;
    if (!text.empty()) {
      std::string was = fs::exists(path) ? t::read_file(path) : std::string();
      t::write_file(path, was + text);
    }
  }
};

class NewestOf : public ::testing::TestWithParam<bool> {};

TEST_P(NewestOf, TheNewestSampleOfEitherJournal) {
  const bool store = GetParam();
  {
    SampleJournal j(store);
    EXPECT_EQ(newest(j.path), std::nullopt) << "no journal at all";
    j.add({other_line(1)});
    EXPECT_EQ(newest(j.path), std::nullopt) << "no sample in it";
  }
  {
    SampleJournal j(store);
    j.add({sample_line("2026-01-01T00:00:00Z", R"({"sample_id":"ms-1","verdict":"old"})"), other_line(1),
           sample_line("2026-01-01T00:00:20Z", R"({"sample_id":"ms-2","verdict":"ok","_ts":"stale"})"),
           other_line(2)});
    auto s = newest(j.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "ms-2");
    EXPECT_EQ(s->second["verdict"], "ok");
    EXPECT_EQ(s->second["_ts"], "2026-01-01T00:00:20Z") << "the envelope's time replaces a stored _ts";
  }
  {
    // A torn last line is a write in progress: the sample before it stands.
    SampleJournal j(store);
    j.add({sample_line("2026-01-01T00:00:00Z", R"({"sample_id":"ms-1"})")},
          R"({"ts":"2026-01-01T00:00:30Z","type":"machine_sample","data":{"sample_id":"ms-2")");
    auto s = newest(j.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "ms-1");
  }
  {
    // A sample without data: the empty id and null data, no _ts to carry.
    SampleJournal j(store);
    // (The store refuses such an envelope; beside a store it can only stand
    // in the live tail.)
    j.add({sample_line("2026-01-01T00:00:00Z", R"({"sample_id":"ms-1"})")},
          R"({"ts":"2026-01-01T00:00:30Z","type":"machine_sample","source":"daemon"})"
          "\n");
    auto s = newest(j.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "");
    EXPECT_TRUE(s->second.is_null());
  }
  {
    // An id that is not text is no id; a CRLF line reads as its line.
    SampleJournal j(store);
    j.add({}, sample_line("2026-01-01T00:00:00Z", R"({"sample_id":7})") + "\r\n");
    auto s = newest(j.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->first, "");
    EXPECT_EQ(s->second["sample_id"], 7);
  }
}

TEST_P(NewestOf, AnOldSampleIsFoundBehindAnyNumberOfOtherEvents) {
  SampleJournal j(GetParam());
  std::vector<std::string> lines{sample_line("2026-01-01T00:00:00Z", R"({"sample_id":"ms-old"})")};
  if (j.store) {
    for (int i = 0; i < 2000; ++i) lines.push_back(other_line(i));
    j.add(lines);
  } else {
    // Past the last 8 MiB: the backward scan reaches the earlier window.
    std::string pad;
    for (int i = 0; pad.size() < kMiB8 + 4096; ++i) pad += other_line(i) + "\n";
    j.add(lines, pad);
  }
  auto s = newest(j.path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "ms-old");
}

INSTANTIATE_TEST_SUITE_P(Journals, NewestOf, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ThroughTheStore" : "PlainFile"; });

TEST(NewestSample, TheLiveTailsNewerSampleBeatsTheStores) {
  SampleJournal j(true);
  j.add({sample_line("2026-01-01T00:00:00Z", R"({"sample_id":"stored"})"), other_line(1)},
        sample_line("2026-01-01T00:01:00Z", R"({"sample_id":"tail"})") + "\n" + other_line(2) + "\n");
  auto s = newest(j.path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "tail");
}

// A plain journal of `size` bytes whose first line is `first` and the rest
// other events; the last line is padded so the size is exact.
fs::path sized_journal(const std::string& name, const std::string& first, std::size_t size) {
  std::string text = first + "\n";
  for (int i = 0; text.size() + 200 < size; ++i) text += other_line(i) + "\n";
  const std::string head = R"({"type":"pad","data":")", tail = "\"}\n";
  text += head + std::string(size - text.size() - head.size() - tail.size(), 'p') + tail;
  EXPECT_EQ(text.size(), size);
  fs::path p = t::tree() / name;
  t::write_file(p, text);
  return p;
}

TEST(NewestSample, AWindowThatStartsInsideALineNeverReadsItsPart) {
  // One byte of junk before an envelope makes the first line no JSON at all.
  // At exactly 8 MiB the file is one window; one byte more and the last 8 MiB
  // start right after the junk, where the envelope would parse if the window's
  // partial first line were taken as a line.
  const std::string sample = sample_line("2026-01-01T00:00:00Z", R"({"sample_id":"ms-first"})");
  auto whole = newest(sized_journal("exact.jsonl", sample, kMiB8));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->first, "ms-first");
  EXPECT_EQ(newest(sized_journal("junk-exact.jsonl", "x" + sample, kMiB8)), std::nullopt);
  EXPECT_EQ(newest(sized_journal("junk-over.jsonl", "x" + sample, kMiB8 + 1)), std::nullopt);
  auto over = newest(sized_journal("over.jsonl", sample, kMiB8 + 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->first, "ms-first") << "a line split by the window is joined again";
}

TEST(NewestSample, RowsOfTextNewestFirst) {
  EXPECT_EQ(newest_row(""), std::nullopt);
  EXPECT_EQ(newest_row("not json\n{\"type\":\"machine_sample_x\"}\n{\"type\":1}\n"), std::nullopt);
  // An escaped type name is still the type.
  auto s = newest_row(R"({"type":"machine\u005fsample","data":{"sample_id":"esc"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, "esc");
  // A data value that is not an object is kept as it is, without _ts.
  s = newest_row(R"({"type":"machine_sample","ts":"2026-01-01T00:00:00Z","data":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->second, Json::parse("[1]"));
}

time_text::Clock::time_point at(const char* s) { return *time_text::parse_rfc3339(s); }

TEST(FooterLine, FillsEveryFigure) {
  struct Case {
    const char* data;
    const char* now;
    const char* line;
  };
  const Case cases[] = {
      {R"({"busy_fraction":0.456,"sys_fraction":0.1,"cores":12,"busy_band":0.8,"verdict":"calm","load_15m":7.26,)"
       R"("load_band_per_core":2,"runnable":3,"processes":400,"zombies":0,"compressor_gb":1.25,"swap_used_gb":0.5,)"
       R"("swap_total_gb":4,"total_mem_gb":64,"_ts":"2026-01-01T00:00:00Z"})",
       "2026-01-01T00:00:42Z",
       "46% busy (10% sys) of 12 cores against band 80% -> calm \u00b7 load_15m 7.3 (0.6 per core, band 2) \u00b7 3 "
       "runnable of 400 processes \u00b7 0 zombies \u00b7 compressor 1.2 GB \u00b7 swap 0.5 of 4.0 GB \u00b7 sampled "
       "42s ago \u00b7 budget max_live 20 (4 leads + 16 workers; band default)"},
      // No data at all: every figure unmeasured, the band-default budget of a default machine.
      {"null", "2026-01-01T00:00:00Z",
       "unmeasured% busy (unmeasured% sys) of unmeasured cores against band unmeasured% -> unreadable \u00b7 load_15m "
       "unmeasured (unmeasured per core, band unmeasured) \u00b7 unmeasured runnable of unmeasured processes \u00b7 "
       "unmeasured zombies \u00b7 compressor unmeasured GB \u00b7 swap unmeasured of unmeasured GB \u00b7 sampled 0s "
       "ago \u00b7 budget max_live 10 (2 leads + 8 workers; band default)"},
      // A float count is unmeasured; a time in the future is age 0; 12.0 over 8 cores is 1.5 per core.
      {R"({"runnable":3.0,"processes":-1,"load_15m":12.0,"cores":8,"_ts":"2026-01-01T00:00:01Z","age_s":9})",
       "2026-01-01T00:00:00Z",
       "unmeasured% busy (unmeasured% sys) of 8 cores against band unmeasured% -> unreadable \u00b7 load_15m 12.0 (1.5 "
       "per core, band unmeasured) \u00b7 unmeasured runnable of unmeasured processes \u00b7 unmeasured zombies \u00b7 "
       "compressor unmeasured GB \u00b7 swap unmeasured of unmeasured GB \u00b7 sampled 0s ago \u00b7 budget max_live "
       "10 (2 leads + 8 workers; band default)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(footer_line({"", Json::parse(c.data)}, at(c.now)), c.line) << c.data;
}

TEST(FooterLine, AgeFallsBackToTheWritersFigure) {
  const struct {
    const char* data;
    const char* tail;
  } cases[] = {
      {R"({"_ts":"not a time","age_s":42})", "sampled 42s ago"},
      {R"({"age_s":-5})", "sampled -5s ago"},
      {R"({"age_s":4.5})", "sampled 0s ago"},
      {R"({"age_s":18446744073709551615})", "sampled 0s ago"},
      {R"({"_ts":"2025-12-31T23:59:00Z","age_s":42})", "sampled 60s ago"},
  };
  for (const auto& c : cases) {
    auto line = footer_line({"", Json::parse(c.data)}, at("2026-01-01T00:00:00Z"));
    EXPECT_NE(line.find(c.tail), std::string::npos) << c.data << " -> " << line;
  }
}

TEST(Numbers, DisplayPercentAndPrefix) {
  const Json f = 7.26, i = 12, s = "7";
  EXPECT_EQ(display(&f, 1), "7.3");
  EXPECT_EQ(display(&i, 0), "12");
  EXPECT_EQ(display(&s, 1), "unmeasured");
  EXPECT_EQ(display(nullptr, 1), "unmeasured");
  const Json p = 0.456;
  EXPECT_EQ(percent(&p), "46");
  EXPECT_EQ(percent(&s), "unmeasured");
  EXPECT_EQ(number_prefix("2048.00M"), "2048.00");
  EXPECT_EQ(number_prefix("M2048"), "");
  EXPECT_EQ(number_prefix(""), "");
  EXPECT_EQ(number_prefix("1.2.3-beta"), "1.2.3");
}

TEST(LoadBudget, FromTheMachineAndItsSessions) {
  struct Case {
    std::optional<double> cores, mem;
    const char* sessions;
    std::uint32_t max_live, leads, workers;
    const char* basis;
  };
  const Case cases[] = {
      {16, 64, "null", 20, 4, 16, "band default"},
      {std::nullopt, std::nullopt, "null", 10, 2, 8, "band default"},
      {8, 8, "null", 1, 1, 0, "band default"},
      {8, 64, R"([{"rss_mb":1024,"cpu_pct":1},{"rss_mb":2048,"cpu_pct":1}])", 16, 3, 13, "band default"},
      // Three sessions are enough to measure: p75 of 1, 2, 4 GB is 4 GB: (64 - 16) / 4 = 12; CPU 8 / 1 = 8.
      {8, 64, R"([{"rss_mb":1024,"cpu_pct":1},{"rss_mb":2048,"cpu_pct":1},{"rss_mb":4096,"cpu_pct":1}])", 8, 2, 6,
       "measured p75"},
      // p75 of 1, 2, 3, 4 GB is 3 GB: (64 - 16) / 3 = 16; the CPU is not scaled: 8 / 0.5 = 16.
      {8, 64,
       R"([{"rss_mb":1024,"cpu_pct":0.5},{"rss_mb":2048,"cpu_pct":0.5},{"rss_mb":3072,"cpu_pct":0.5},)"
       R"({"rss_mb":4096,"cpu_pct":0.5},{"rss_mb":"x","cpu_pct":1}])",
       16, 3, 13, "measured p75"},
  };
  for (const auto& c : cases) {
    auto s = Json::parse(c.sessions);
    auto b = machine_load::budget(c.cores, c.mem, &s);
    EXPECT_EQ(b.max_live, c.max_live) << c.sessions;
    EXPECT_EQ(b.leads, c.leads) << c.sessions;
    EXPECT_EQ(b.workers, c.workers) << c.sessions;
    EXPECT_EQ(b.basis, c.basis) << c.sessions;
  }
  EXPECT_EQ(machine_load::percentile75({}), std::nullopt);
  EXPECT_EQ(machine_load::percentile75({3, 1, 2}), 3);
  EXPECT_EQ(machine_load::percentile75({4, 3, 2, 1}), 3);
  EXPECT_EQ(machine_load::percentile75({5, 1, 4, 2, 3}), 4);
  EXPECT_EQ(machine_load::percentile75({8, 7, 6, 5, 4, 3, 2, 1}), 6);
}

struct AnyRefusal {
  Json event = Json::object();
};

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(StampRefusal, TheSampleEntryWithAndWithoutASample) {
  const fs::path proc = t::tree() / "proc";
  t::write_file(proc / "loadavg", "0.50 0.40 0.30 1/100 42\n");
  machine::testing::ProcRootScope scope(proc);
  const auto now = at("2026-01-01T00:01:00Z");

  SampleJournal j(true);
  j.add({sample_line("2026-01-01T00:00:00Z",
                     R"({"sample_id":"ms-9","swap_used_gb":1.5,"verdict":"hot","age_s":5,"busy_fraction":0.9})")});
  AnyRefusal r;
  r.event["axis"] = "cpu";
  r.event["sample"] = 1;
  r.event["remedy"] = "wait";
  r = stamp_refusal(std::move(r), j.path, now);
  EXPECT_EQ(keys_of(r.event), (std::vector<std::string>{"axis", "sample", "remedy"}));
  const Json& s = r.event["sample"];
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"id", "age_s", "verdict", "busy_fraction", "load_15m",
                                                  "compressor_gb", "swap_used_gb", "load_1m_now"}));
  EXPECT_EQ(s["id"], "ms-9");
  EXPECT_EQ(s["age_s"], 60);
  EXPECT_EQ(s["verdict"], "hot");
  EXPECT_TRUE(s["load_15m"].is_null());
  EXPECT_EQ(s["swap_used_gb"], 1.5);
  EXPECT_EQ(s["load_1m_now"], 0.5);

  // The age comes from the event time alone, never from the writer's age_s.
  SampleJournal plain(false);
  plain.add({sample_line("not a time", R"({"age_s":42})")});
  EXPECT_EQ(refusal_sample(plain.path, now)["age_s"], 0);
  EXPECT_EQ(refusal_sample(plain.path, at("2025-12-31T00:00:00Z"))["id"], "");

  AnyRefusal none = stamp_refusal(AnyRefusal{}, t::tree() / "missing" / "events.jsonl", now);
  EXPECT_EQ(none.event["sample"], Json::parse(R"({"id":null,"reason":"no machine_sample row yet","load_1m_now":0.5})"));
  EXPECT_EQ(keys_of(none.event["sample"]), (std::vector<std::string>{"id", "reason", "load_1m_now"}));

  // No readable load average: the last member is null.
  machine::testing::ProcRootScope bare(t::tree() / "no-proc");
  EXPECT_TRUE(refusal_sample(j.path, now)["load_1m_now"].is_null());
}

}  // namespace
}  // namespace jiv::machine_sample
