#include "doctor/cost/cost.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"

namespace jiv::doctor_cost {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using Words = std::vector<std::string>;

struct DoctorCost : ::testing::Test {
  fs::path agents = testing::tree() / "agents-home";
  fs::path config = testing::tree() / "config.toml";
  EnvScope env{{{"JIV_AGENTS_HOME", agents.string()}, {"JIV_CONFIG", config.string()}}};

  std::string report(const Words& args) const {
    ::testing::internal::CaptureStderr();
    default_report(args);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(DoctorCost, TheHomeIsTheAgentsHomeVariableElseUnderHome) {
  EXPECT_EQ(home(), agents);
  EnvScope unset{{{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", (testing::tree() / "h").string()}}};
  EXPECT_EQ(home(), testing::tree() / "h" / ".jiv" / "agents");
}

TEST_F(DoctorCost, OnlyAFalseWordSwitchesTheClaudeExportOff) {
  struct Case {
    std::optional<std::string> value;  // the TOML value of telemetry.claude_otel
    bool off;
  } cases[] = {{std::nullopt, false}, {"\"off\"", true},  {"\"FALSE\"", true},   {"false", true},
               {"0", true},           {"\"No\"", true},   {"\" off \"", false},  {"\"maybe\"", false},
               {"true", false},       {"\"yes\"", false}, {"[\"off\"]", false}};
  time_text::testing::FixedClock clock(*time_text::parse_rfc3339("2026-03-01T12:00:00Z"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    testing::write_file(config, c.value ? "[telemetry]\nclaude_otel = " + *c.value + "\n" : "[telemetry]\n");
    auto h = read_health();
    ASSERT_TRUE(h.has_value()) << h.error();
    EXPECT_EQ((*h)["status"] == "off", c.off);
    EXPECT_EQ((*h)["observed_at"], "2026-03-01T12:00:00+00:00");
    EXPECT_EQ(h->size(), c.off ? 3u : 13u);
  }
}

TEST_F(DoctorCost, TheBareDoctorAloneGetsTheHealthLine) {
  testing::write_file(config, "[telemetry]\nclaude_otel = \"off\"\n");
  EXPECT_EQ(report({"doctor"}), "jiv doctor: telemetry: off\n");
  EXPECT_EQ(report({"doctor", "--json"}), "jiv doctor: telemetry: off\n");
  for (const Words& other : {Words{}, Words{"doctor", "cost"}, Words{"doctor", "--json", "x"}, Words{"--json"},
                             Words{"doctor", "-J"}, Words{"agents", "doctor"}})
    EXPECT_EQ(report(other), "");

  testing::write_file(config, "");
  fs::create_directories(agents);
  EXPECT_EQ(report({"doctor"}),
            "jiv doctor: telemetry: 0 API rows in the last hour, 0 live Claude workers, 0 uncovered, 0 unknown "
            "(missing); check the receiver and restart an uninstrumented supervisor after its hosted sessions "
            "finish\n");
}

TEST_F(DoctorCost, AReadingFailureIsItsOwnLine) {
  testing::write_file(agents / "registry.json", "[1,");
  auto h = read_health();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().rfind("worker registry invalid: ", 0), 0u) << h.error();
  EXPECT_EQ(report({"doctor", "--json"}), "jiv doctor: telemetry READER FAILED: " + h.error() + "\n");
}

}  // namespace
}  // namespace jiv::doctor_cost
