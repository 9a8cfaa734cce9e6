#include "fleet/incident/fleet_incident.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/testkit/test_env.h"

namespace fi = jiv::fleet_incident;
namespace t = jiv::testing;

TEST(FleetIncident, VerdictOfRecords) {
  struct Case {
    const char* text;
    int kind;  // 0 clear, 1 stopped, 2 unreadable
    bool holds_spawns;
  };
  const Case cases[] = {
      {R"({"state":"stopped","generation":4,"reason":"r"})", 1, true},
      {R"({"state":"stopped","scopes":["tests"]})", 1, false},
      {R"({"state":"stopped","expires_at":999})", 0, true},  // lapsed
      {R"({"state":"stopped","expires_at":1001})", 1, true},
      {R"({"state":"clear","generation":4})", 0, true},
      {"{not json", 2, false},
  };
  for (const auto& c : cases) {
    auto v = fi::verdict_of_text(c.text, 1000);
    ASSERT_EQ(static_cast<int>(v.index()), c.kind) << c.text;
    if (auto* s = std::get_if<fi::Stopped>(&v)) {
      EXPECT_EQ(s->record.holds_scope("spawns"), c.holds_spawns) << c.text;
    }
  }
  auto u = fi::verdict_of_text("[1", 0);
  EXPECT_EQ(std::get<fi::Unreadable>(u).error.rfind("unparseable: ", 0), 0u);
}

TEST(FleetIncident, ReadsTheAgentsHome) {
  t::EnvScope e("JIV_AGENTS_HOME", (t::tree() / "agents").string());
  EXPECT_TRUE(std::holds_alternative<fi::Clear>(fi::verdict()));
  t::write_file(t::tree() / "agents" / "fleet-stop.json", R"({"state":"stopped","generation":2,"reason":"x"})");
  auto v = fi::verdict();
  ASSERT_TRUE(std::holds_alternative<fi::Stopped>(v));
  EXPECT_EQ(std::get<fi::Stopped>(v).record.generation, 2u);
}

namespace {

jiv::Result<fi::IncidentRecord, std::string> stop(const std::filesystem::path& p, const std::string& reason,
                                                  const fi::RecordMetadata& meta = {}) {
  return fi::write_transition_with_metadata(p, "stopped", reason, std::string("cutover"),
                                            {"spawns", "tests", "merges", "loops"}, meta);
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(FleetIncidentWriter, EachTransitionBumpsTheGenerationAndTheReaderSeesTheHolds) {
  const auto p = t::tree() / "agents" / "fleet-stop.json";
  auto first = stop(p, "  drill  ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->generation, 1u);
  EXPECT_EQ(first->reason, "drill");
  EXPECT_EQ(first->changed_by, "cutover");
  auto again = stop(p, "drill two");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->generation, 2u);
  auto v = fi::read_at(p);
  ASSERT_TRUE(std::holds_alternative<fi::Stopped>(v));
  const auto& r = std::get<fi::Stopped>(v).record;
  EXPECT_EQ(r.generation, 2u);
  EXPECT_TRUE(r.holds_scope("merges"));
  EXPECT_EQ(r.held_scopes(), (std::vector<std::string>{"spawns", "tests", "merges", "loops"}));
  EXPECT_EQ(fi::IncidentRecord{}.held_scopes(), (std::vector<std::string>{"spawns", "tests", "loops"}))
      << "a record naming no scopes holds the defaults";
  EXPECT_EQ(r.reason, "drill two");
  const std::string text = read(p);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"state\": \"stopped\",\n  \"generation\": 2,", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
  auto clear = fi::write_transition_with_metadata(p, "clear", std::string("done"), std::nullopt, {}, {});
  ASSERT_TRUE(clear) << clear.error();
  EXPECT_EQ(clear->generation, 3u);
  EXPECT_TRUE(std::holds_alternative<fi::Clear>(fi::read_at(p)));
  EXPECT_EQ(read(p).find("\"holds\""), std::string::npos);
}

TEST(FleetIncidentWriter, RefusalsLeaveTheRecordAsItWas) {
  const auto p = t::tree() / "agents" / "fleet-stop.json";
  struct Case {
    const char* what;
    std::string before;  // "" for no file
    std::string reason;
    fi::RecordMetadata meta;
    std::string error_start;
  } cases[] = {
      {"a blank reason", "", "   ", {}, "a nonblank --reason is required"},
      {"an unreadable record", "{broken", "r", {}, "existing " + p.string() + " is unreadable ("},
      {"a machine-watch stop over a live stop", R"({"state":"stopped","generation":3,"reason":"x"})", "r",
       {std::nullopt, std::nullopt, std::string("machine_watch")}, "a stop is already armed"},
      {"a loop pause over an operator's stop", R"({"state":"stopped","generation":3,"reason":"x","origin":"op"})", "r",
       {std::nullopt, std::nullopt, std::string("pause-all")}, "fleet incident owns the breaker"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(p);
    if (!c.before.empty()) t::write_file(p, c.before);
    auto r = stop(p, c.reason, c.meta);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.what << ": " << r.error();
    EXPECT_EQ(std::filesystem::exists(p) ? read(p) : std::string(), c.before) << c.what;
  }
  std::filesystem::remove(p);
  auto fresh = stop(p, "after the unreadable one went");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->generation, 1u);
}

TEST(FleetIncidentWriter, TheAuthorFallsBackThroughTheSessionMailAndUser) {
  t::EnvScope s("JIV_SESSION_ID", " ");
  t::EnvScope m("JIV_MAIL", "mail-name");
  EXPECT_EQ(fi::attributed_caller(std::string("  me ")), "me");
  EXPECT_EQ(fi::attributed_caller(std::string(" ")), "mail-name");
  EXPECT_EQ(fi::attributed_caller(std::nullopt), "mail-name");
}
