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
