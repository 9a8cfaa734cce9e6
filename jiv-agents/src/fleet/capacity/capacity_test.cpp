#include "fleet/capacity/capacity.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace t = jiv::testing;
using jiv::json_text::Json;

TEST(Capacity, CeilingAndClause) {
  auto e = jiv::capacity::effective("/nonexistent", 0);
  EXPECT_EQ(e.effective, 1u);
  EXPECT_EQ(jiv::capacity::clause(jiv::capacity::effective("/x", 3)),
            "max_live 3 (effective cap unknown, using ceiling)");
}

TEST(MachineSample, NewestRowAndRefusalStamp) {
  auto journal = t::tree() / "events.jsonl";
  t::write_file(journal,
                "{\"ts\":\"2026-01-01T00:00:00Z\",\"type\":\"machine_sample\",\"data\":{\"verdict\":\"old\"}}\n"
                "{\"ts\":\"2026-01-01T00:00:10Z\",\"type\":\"other\",\"data\":{}}\n"
                "{\"ts\":\"2026-01-01T00:00:20Z\",\"type\":\"machine_sample\",\"data\":{\"verdict\":\"ok\","
                "\"load_15m\":1.5}}\n"
                "garbage line\n");
  auto row = jiv::machine_sample::newest(journal);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["data"]["verdict"], "ok");
  auto at = jiv::time_text::parse_rfc3339("2026-01-01T00:00:50Z");
  auto s = jiv::machine_sample::refusal_sample(journal, static_cast<double>(jiv::time_text::unix_secs_or_zero(*at)));
  EXPECT_EQ(s["age_s"], 30);
  EXPECT_EQ(s["verdict"], "ok");
  EXPECT_EQ(s["load_15m"], 1.5);
  EXPECT_FALSE(s.contains("busy_fraction"));
  auto none = jiv::machine_sample::refusal_sample(t::tree() / "missing.jsonl", 0);
  EXPECT_EQ(none["reason"], "no machine_sample row yet");
  EXPECT_TRUE(none["id"].is_null());
}

TEST(MachineWatch, BrakeHoldsUntilItsEpoch) {
  auto brake = t::tree() / "brake.json";
  t::EnvScope e("JIV_MACHINE_BRAKE", brake.string());
  EXPECT_EQ(jiv::machine_watch::brake_holds(), std::nullopt);  // no file
  auto now = jiv::time_text::now_epoch_secs();
  t::write_file(brake, "{\"until_epoch\":" + std::to_string(now + 100) + ",\"reason\":\"load\"}");
  auto h = jiv::machine_watch::brake_holds();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->rfind("machine runaway brake holds (", 0), 0u);
  EXPECT_NE(h->find("s left): load"), std::string::npos);
  t::write_file(brake, "{\"until_epoch\":" + std::to_string(now - 1) + "}");
  EXPECT_EQ(jiv::machine_watch::brake_holds(), std::nullopt);
  t::write_file(brake, "{\"until_epoch\":\"soon\"}");
  EXPECT_EQ(jiv::machine_watch::brake_holds(), std::nullopt);
  t::write_file(brake, "{\"until_epoch\":" + std::to_string(now + 100) + "}");
  EXPECT_NE(jiv::machine_watch::brake_holds()->find("unspecified"), std::string::npos);
}

namespace {
jiv::time_text::Clock::time_point at(const char* s) { return *jiv::time_text::parse_rfc3339(s); }
}  // namespace

TEST(MachineSample, FooterLineFillsEveryFigure) {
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
       "42s "
       "ago \u00b7 budget max_live 20 (4 leads + 16 workers; band default)"},
      // No data at all: every figure unmeasured, the band-default budget of a default machine.
      {"null", "2026-01-01T00:00:00Z",
       "unmeasured% busy (unmeasured% sys) of unmeasured cores against band unmeasured% -> unreadable \u00b7 load_15m "
       "unmeasured (unmeasured per core, band unmeasured) \u00b7 unmeasured runnable of unmeasured processes \u00b7 "
       "unmeasured zombies \u00b7 compressor unmeasured GB \u00b7 swap unmeasured of unmeasured GB \u00b7 sampled 0s "
       "ago "
       "\u00b7 budget max_live 10 (2 leads + 8 workers; band default)"},
      // A float count is unmeasured; a time in the future is age 0; 12.0 over 8 cores is 1.5 per core.
      {R"({"runnable":3.0,"processes":-1,"load_15m":12.0,"cores":8,"_ts":"2026-01-01T00:00:01Z","age_s":9})",
       "2026-01-01T00:00:00Z",
       "unmeasured% busy (unmeasured% sys) of 8 cores against band unmeasured% -> unreadable \u00b7 load_15m 12.0 (1.5 "
       "per core, band unmeasured) \u00b7 unmeasured runnable of unmeasured processes \u00b7 unmeasured zombies \u00b7 "
       "compressor unmeasured GB \u00b7 swap unmeasured of unmeasured GB \u00b7 sampled 0s ago \u00b7 budget max_live "
       "10 "
       "(2 leads + 8 workers; band default)"},
  };
  for (const auto& c : cases) {
    auto data = Json::parse(c.data);
    EXPECT_EQ(jiv::machine_sample::footer_line(data, at(c.now)), c.line) << c.data;
  }
}

TEST(MachineSample, AgeFallsBackToTheWritersFigure) {
  struct Case {
    const char* data;
    const char* tail;
  };
  const Case cases[] = {
      {R"({"_ts":"not a time","age_s":42})", "sampled 42s ago"},
      {R"({"age_s":-5})", "sampled -5s ago"},
      {R"({"age_s":4.5})", "sampled 0s ago"},
      {R"({"_ts":"2025-12-31T23:59:00Z","age_s":42})", "sampled 60s ago"},
  };
  for (const auto& c : cases) {
    auto line = jiv::machine_sample::footer_line(Json::parse(c.data), at("2026-01-01T00:00:00Z"));
    EXPECT_NE(line.find(c.tail), std::string::npos) << c.data << " -> " << line;
  }
}

TEST(MachineSample, SampleDataCarriesTheEventTime) {
  auto d = jiv::machine_sample::sample_data(
      Json::parse(R"({"type":"machine_sample","ts":"2026-01-01T00:00:00Z","data":{"cores":4,"_ts":"old"}})"));
  EXPECT_EQ(d["_ts"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(d["cores"], 4);
  EXPECT_TRUE(jiv::machine_sample::sample_data(Json::parse(R"({"type":"machine_sample"})")).is_null());
}

TEST(MachineLoad, BudgetFromTheMachineAndItsSessions) {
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
      // p75 of 1, 2, 3, 4 GB is 3 GB: (64 - 16) / 3 = 16; CPU 8 / 1 = 8.
      {8, 64,
       R"([{"rss_mb":1024,"cpu_pct":1},{"rss_mb":2048,"cpu_pct":1},{"rss_mb":3072,"cpu_pct":1},{"rss_mb":4096,"cpu_pct":1},)"
       R"({"rss_mb":"x","cpu_pct":1}])",
       8, 2, 6, "measured p75"},
  };
  for (const auto& c : cases) {
    auto s = Json::parse(c.sessions);
    auto b = jiv::machine_load::budget(c.cores, c.mem, &s);
    EXPECT_EQ(b.max_live, c.max_live) << c.sessions;
    EXPECT_EQ(b.leads, c.leads) << c.sessions;
    EXPECT_EQ(b.workers, c.workers) << c.sessions;
    EXPECT_EQ(b.basis, c.basis) << c.sessions;
  }
  EXPECT_EQ(jiv::machine_load::percentile75({}), std::nullopt);
  EXPECT_EQ(jiv::machine_load::percentile75({5, 1, 4, 2, 3}), 4);
  EXPECT_EQ(jiv::machine_load::percentile75({8, 7, 6, 5, 4, 3, 2, 1}), 6);
}
