#include "resume/lifecycle/lifecycle_child.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "registry/state/decode.h"

namespace jiv::lifecycle_child {
namespace {

namespace fs = std::filesystem;

constexpr const char* kClaude = "c1c1c1c1-0000-4000-8000-00000000000a";
constexpr const char* kCodex = "0c0c0c0c-0000-7000-8000-00000000000b";
constexpr const char* kTwin = "c1c1c1c1-0000-7000-8000-00000000000c";  // same handle as kClaude

class HealToken : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(
        std::map<std::string, std::optional<std::string>>{{"JIV_CLAUDE_PROJECTS_DIR", (root() / "claude").string()},
                                                          {"CODEX_HOME", (root() / "codex").string()},
                                                          {"JIV_HARNESS_NAME", std::nullopt},
                                                          {"JIV_HARNESS_SESSION_ID", std::nullopt},
                                                          {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                                                          {"CODEX_THREAD_ID", std::nullopt}});
    // Claude names a project's folder after its path.
    testing::write_file(root() / "claude/-proj-a" / (std::string(kClaude) + ".jsonl"),
                        R"({"type":"user","cwd":"/proj/a"})"
                        "\n");
    testing::write_file(
        root() / "codex/sessions/2026/01/02" / ("rollout-2026-01-02T03-04-05-" + std::string(kCodex) + ".jsonl"),
        R"({"type":"session_meta","payload":{"id":")" + std::string(kCodex) +
            R"(","cwd":"/proj/b"}})"
            "\n");
  }
  static fs::path root() { return testing::tree(); }
  fs::path reg() const { return root() / "home/.jiv/agents/registry.json"; }
  std::optional<testing::EnvScope> env_;
};

TEST_F(HealToken, FindsTheSessionInItsStore) {
  struct Case {
    std::string token;
    bool cross;
    std::string project;
    const char* harness;  // nullptr: no row
    std::string cwd;
  } cases[] = {
      {kClaude, false, "/proj/a", "claude", "/proj/a"},
      {" C1C1C1C1 ", false, "/proj/a", "claude", "/proj/a"},
      {kClaude, false, "/proj/b", nullptr, ""},  // another project's transcript
      {"c1c1c1c1", true, "/proj/b", "claude", "/proj/a"},
      {"0c0c0c0c", false, "/proj/b", "codex", "/proj/b"},
      {kCodex, false, "/proj/a", nullptr, ""},
      {kCodex, true, "/proj/a", "codex", "/proj/b"},
      {"deadbeef", true, "/proj/a", nullptr, ""},
      {"not-a-session", true, "/proj/a", nullptr, ""},
      {"../../etc/passwd", true, "/proj/a", nullptr, ""},
  };
  for (const auto& c : cases) {
    auto r = heal_token(c.token, reg(), c.cross, fs::path(c.project));
    ASSERT_TRUE(r) << c.token << ": " << r.error().message();
    if (!c.harness) {
      EXPECT_FALSE(*r) << c.token << " in " << c.project;
      continue;
    }
    ASSERT_TRUE(*r) << c.token << " in " << c.project;
    const auto& row = **r;
    EXPECT_EQ(row["harness"], c.harness) << c.token;
    EXPECT_EQ(row["cwd"], c.cwd) << c.token;
    EXPECT_EQ(row["harness_session_id"], std::string(c.harness) == "claude" ? kClaude : kCodex) << c.token;
  }
}

TEST_F(HealToken, AHandleTwoStoresAnswerIsRefused) {
  testing::write_file(
      root() / "codex/sessions/2026/01/03" / ("rollout-2026-01-03T00-00-00-" + std::string(kTwin) + ".jsonl"),
      R"({"type":"session_meta","payload":{"id":")" + std::string(kTwin) +
          R"(","cwd":"/proj/a"}})"
          "\n");
  auto r = heal_token("c1c1c1c1", reg(), false, fs::path("/proj/a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "token 'c1c1c1c1' is ambiguous across harness stores");
  // The full id is not ambiguous.
  auto full = heal_token(kTwin, reg(), false, fs::path("/proj/a"));
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((**full)["harness"], "codex");
}


// A healed Claude row whose route was lost gets it back, only when the registry
// records it for the session too; a row with an account, or any doubt, stays as found.
TEST(RecoverOntoHealedRow, TheLostRouteComesBack) {
  namespace t = jiv::testing;
  const fs::path routes = t::tree() / "routes";
  t::EnvScope env({{"JIV_ROUTE_SETTINGS_DIR", routes.string()}});
  const fs::path served = routes / "zai.json";
  t::write_file(served, R"({"env":{"ANTHROPIC_MODEL":"glm","JIV_ROUTE_PROVIDER":"zai"}})");
  const fs::path registry = t::tree() / "agents/registry.json";
  t::write_file(registry, R"({"schema_version":40,"agents":[{"name":"c1","harness":"claude","cwd":"/w",)"
                          R"("status":"exited","created_at":"2026-01-01T00:00:00Z","harness_session_id":")" +
                              std::string(kClaude) + R"("}]})");
  const nlohmann::ordered_json healed = {{"name", "c1"},        {"harness", "claude"},
                                         {"harness_session_id", kClaude}, {"requested_model", "glm"},
                                         {"provider", "zai"},   {"cwd", "/w"}};

  auto row = healed;
  recover_onto_healed_row(row, registry);
  EXPECT_EQ(row["route_settings_path"], served.string());
  EXPECT_EQ(row["provider"], "zai");
  EXPECT_EQ(row["requested_model"], "glm");
  EXPECT_EQ(row["launch_account"], "default");
  auto reg = state::load_registry(registry);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->agents.at(0).route_settings_path, served.string()) << "the registry records the route";

  auto bound = healed;
  bound["launch_account"] = "work";
  auto kept = bound;
  recover_onto_healed_row(kept, registry);
  EXPECT_EQ(kept, bound);

  auto codex = healed;
  codex["harness"] = "codex";
  auto codex_kept = codex;
  recover_onto_healed_row(codex_kept, registry);
  EXPECT_EQ(codex_kept, codex);

  // A registry that cannot record it: the row is returned as found.
  const fs::path unwritable = t::tree() / "dir/registry.json";
  fs::create_directories(unwritable);
  auto failed = healed;
  recover_onto_healed_row(failed, unwritable);
  EXPECT_EQ(failed, healed);
}

}  // namespace
}  // namespace jiv::lifecycle_child
