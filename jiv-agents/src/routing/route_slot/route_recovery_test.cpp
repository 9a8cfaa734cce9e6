/*
 * Exercises route recovery with settings files and a registry written to the test tree. The
 * fixture points the settings directory at that tree through an environment variable and controls
 * each file's age, so the newest-file rule can be checked without waiting. The cases follow the
 * path of a recovery: validating a file, choosing among several, deciding whether a session needs
 * one, and writing the result to its row.
 */
#include "routing/route_slot/route_recovery.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "registry/state/decode.h"

namespace jiv::route_recovery {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

const char* const kSession = "abcdef12-0000-4000-8000-000000000001";

class RouteRecovery : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("JIV_ROUTE_SETTINGS_DIR", dir().c_str(), 1); }
  // Unset again so that later tests in the same process do not inherit the directory.
  void TearDown() override { ::unsetenv("JIV_ROUTE_SETTINGS_DIR"); }
  static fs::path dir() { return t::tree() / "routes"; }
  static fs::path file(const std::string& name, const std::string& text, int age_s) {
    const fs::path p = dir() / name;
    t::write_file(p, text);
    // Back-dated after the write, since writing would set the time to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p;
  }
};

// The smallest file that passes both the match and the validation: the model doubles as the
// non-empty text beside the provider.
const std::string kRoute = R"({"env":{"ANTHROPIC_MODEL":"glm","JIV_ROUTE_PROVIDER":"zai"}})";

TEST_F(RouteRecovery, ValidateRouteSettings) {
  // The second text is a part of the expected error; an empty one marks a file that must validate.
  const std::pair<std::string, std::string> cases[] = {
      {kRoute, ""},
      {"{", "is malformed"},
      {R"({"env":[]})", "has no env mapping"},
      {R"({"env":{"JIV_ROUTE_PROVIDER":"zai"}})", "carries only the scrub floor; the route it recorded is gone"},
      {R"({"env":{"JIV_ROUTE_PROVIDER":"zai","ANTHROPIC_MODEL":"","X":3}})", "carries only the scrub floor"},
  };
  for (const auto& [text, want] : cases) {
    const fs::path p = file("v.json", text, 0);
    auto r = validate_route_settings(p);
    if (want.empty()) {
      EXPECT_TRUE(r) << text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
      // `rfind` at position 0 tests a prefix: each error has to open with the file it concerns.
      EXPECT_EQ(r.error().rfind("route settings file " + p.string(), 0), 0u) << r.error();
    }
  }
  auto missing = validate_route_settings(dir() / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("is unreadable"), std::string::npos);
}

TEST_F(RouteRecovery, TheNewestServingFileIsChosenNeverASandbox) {
  file("old.json", kRoute, 100);
  const fs::path mid = file("mid.json", kRoute, 50);
  // At 1 second old this is newer than `mid.json` at 50, so only its `sandbox` key keeps it from
  // winning. The next file is newer still but has another provider.
  file("sandboxed.json", R"({"sandbox":{},"env":{"ANTHROPIC_MODEL":"glm","JIV_ROUTE_PROVIDER":"zai"}})", 1);
  file("other.json", R"({"env":{"ANTHROPIC_MODEL":"glm","JIV_ROUTE_PROVIDER":"moon"}})", 0);
  EXPECT_EQ(route_file_for("zai", "glm"), mid);
  EXPECT_EQ(route_file_for("zai", "opus"), std::nullopt);
  // Equal times: the greater path wins.
  const fs::path a = file("a.json", kRoute, 10), b = file("b.json", kRoute, 10);
  // The two files took their times from separate clock reads, so one is copied to the other to
  // force a tie. Both are newer than `mid.json`, leaving the path to decide.
  fs::last_write_time(a, fs::last_write_time(b));
  EXPECT_EQ(route_file_for("zai", "glm"), b);
}

TEST_F(RouteRecovery, RecoverNeedsALostRouteAndAFileThatServesIt) {
  // No transcript is written here, so the pins passed in are the only source of a model.
  const fs::path projects = t::tree() / "projects";
  resume_pin::RowPins pinned;
  pinned.requested_model = "opus";
  EXPECT_TRUE(std::holds_alternative<Nothing>(recover(pinned, kSession, projects)));  // the pins resolve
  EXPECT_TRUE(std::holds_alternative<Nothing>(recover(std::nullopt, kSession, projects)));  // no model anywhere

  // A provider and a model without a settings path: the route is lost.
  resume_pin::RowPins lost;
  lost.requested_model = "glm";
  lost.provider = "zai";
  auto refused = recover(lost, kSession, projects);
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
  EXPECT_NE(std::get<Refusal>(refused).text.find("last ran glm"), std::string::npos);

  // The same pins are used again; adding a serving file is all that turns the refusal into a
  // recovery.
  const fs::path served = file("served.json", kRoute, 0);
  auto got = recover(lost, kSession, projects);
  ASSERT_TRUE(std::holds_alternative<Recovered>(got));
  const auto& r = std::get<Recovered>(got);
  EXPECT_EQ(r.provider, "zai");
  EXPECT_EQ(r.requested_model, "glm");
  EXPECT_EQ(r.route_settings_path, served.string());
}

TEST_F(RouteRecovery, PersistFillsOnlyEmptyFieldsOfTheSessionsRow) {
  const fs::path registry = t::tree() / "home/.jiv/agents/registry.json";
  // `extra` is merged last, so it can add to the common fields or replace them.
  auto row = [](const char* name, Json extra) {
    Json r = Json{{"name", name}, {"status", "exited"}, {"cwd", "/w"}, {"harness", "claude"},
                  {"created_at", "2026-01-01T00:00:00Z"}};
    r.update(extra);
    return r;
  };
  // Row "b" matches through `related_session_id`. Its empty settings path must be filled, while
  // its "work" account must survive the "default" that would otherwise be written.
  t::write_file(registry,
                json_text::compact_dumps(Json{
                    {"schema_version", 40},
                    {"agents", Json::array({row("a", Json{{"harness_session_id", "other"}}),
                                            row("b", Json{{"related_session_id", kSession},
                                                          {"route_settings_path", ""},
                                                          {"launch_account", "work"}})})}}));
  const Recovered route{"zai", "glm", "/routes/r.json"};
  auto changed = persist(registry, kSession, route);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  auto reg = state::load_registry(registry);
  ASSERT_TRUE(reg) << reg.error().message();
  const auto& b = reg->agents.at(1);
  EXPECT_EQ(b.route_settings_path, "/routes/r.json");
  EXPECT_EQ(b.provider, "zai");
  EXPECT_EQ(b.requested_model, "glm");
  EXPECT_EQ(b.launch_account, "work");
  // The row of the other session stays untouched.
  EXPECT_FALSE(reg->agents.at(0).route_settings_path);
  EXPECT_FALSE(*persist(registry, kSession, route));  // everything is filled now
  // An unknown session is a success with false, not an error, which is why the result can be
  // dereferenced.
  EXPECT_FALSE(*persist(registry, "nobody", route));
}

}  // namespace
}  // namespace jiv::route_recovery
