#include "drivers/claude/agents_listing.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_roster;

namespace {

// The stand-in as the claude program, with its call log in the test tree.
struct FakeClaude {
  t::EnvScope env;
  FakeClaude()
      : env({{"JIV_CLAUDE_BIN", t::fake_bin("claude").string()},
             {"JIV_FAKE_DIR", (t::tree() / "fake").string()},
             {"JIV_FAKE_LOG_ENV", "CLAUDE_CONFIG_DIR"},
             {"CLAUDE_CONFIG_DIR", std::nullopt},
             {"FAKE_CLAUDE_AGENTS_JSON", std::nullopt},
             {"FAKE_CLAUDE_EXIT", std::nullopt},
             {"FAKE_CLAUDE_STDERR", std::nullopt},
             {"FAKE_CLAUDE_STDOUT", std::nullopt},
             {"HOME", (t::tree() / "h").string()},
             {"JIV_GLOBAL_SETTINGS_PATH", std::nullopt}}) {}
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(t::tree() / "fake" / "calls.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

void job(const fs::path& config, const std::string& id, const std::string& state_json) {
  t::write_file(config / "jobs" / id / "state.json", state_json);
}

}  // namespace

TEST(AgentsListing, ParsesRows) {
  auto one = parse_all_agents(
      R"([{"short_id":"a1","state":"Running","pid":42,"session_id":"","sessionId":"u","name":"w","cwd":""}])");
  EXPECT_FALSE(one.unknown);
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].short_id, "a1");
  EXPECT_EQ(one.rows[0].state, "running");
  EXPECT_EQ(one.rows[0].pid, 42u);
  EXPECT_EQ(one.rows[0].session_id, std::nullopt);  // an empty session_id does not fall back
  EXPECT_EQ(one.rows[0].name, "w");
  EXPECT_EQ(one.rows[0].cwd, std::nullopt);
  EXPECT_TRUE(one.warnings.empty());

  struct Case {
    std::string doc;
    bool unknown;
    size_t rows;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {R"({"agents":[]})", false, 0, {}},
      {"[]", false, 0, {}},
      {R"({"agents":{}})", true, 0, {"claude agents --json --all response missing agents array"}},
      {R"("x")", true, 0, {"claude agents --json --all response has an unexpected shape"}},
      {R"([1,{"id":"b2"}])", false, 1, {"claude agents row 0 is not an object; skipped"}},
      {R"([{"short_id":"","id":"c3"}])",
       true,
       0,
       {"claude agents row 0 has no usable short id; skipped",
        "0 of 1 Claude agent rows parsed; agent list is unverified"}},
      {R"([{"kind":"interactive","short_id":"i1"},7])", true, 0, {"claude agents row 1 is not an object; skipped"}},
  };
  for (const auto& c : cases) {
    auto s = parse_all_agents(c.doc);
    EXPECT_EQ(s.unknown, c.unknown) << c.doc;
    EXPECT_EQ(s.rows.size(), c.rows) << c.doc;
    EXPECT_EQ(s.warnings, c.warnings) << c.doc;
  }
  EXPECT_EQ(parse_all_agents("{nope").warnings.at(0).rfind("claude agents --json --all parse failure: ", 0), 0u);

  const std::pair<const char*, std::optional<std::uint32_t>> pids[] = {
      {"-1", std::nullopt}, {"3.5", std::nullopt}, {"4294967296", std::nullopt}, {"4294967295", 4294967295u}};
  for (const auto& [pid, want] : pids)
    EXPECT_EQ(parse_all_agents(std::string(R"([{"short_id":"a","pid":)") + pid + "}]").rows.at(0).pid, want) << pid;

  auto stopped = ClaudeAgentRow::make("a", "Stopped");
  EXPECT_FALSE(stopped.has_live_process(false));
  EXPECT_FALSE(stopped.has_live_process(true));
  auto running = ClaudeAgentRow::make("a", "running");
  EXPECT_TRUE(running.has_live_process(false));
  EXPECT_FALSE(running.has_live_process(true));
  running.pid = 7;
  EXPECT_TRUE(running.has_live_process(true));
}

TEST(AgentsListing, RunsTheProgramPerDirectory) {
  FakeClaude fake;
  auto def = t::tree() / "h" / ".claude";
  auto work = t::tree() / "work";
  job(def, "ab12cd34", R"({"state":"running","pid":4242})");
  job(work, "ffff0000", R"({"state":"done"})");
  job(work, "ab12cd34", R"({"state":"failed"})");
  t::write_file(t::tree() / "h" / ".jiv" / "config.toml",
                "[[accounts.records]]\nid='work'\nconfig_dir='" + work.string() + "'\n");

  auto snap = read_all_agents();
  EXPECT_FALSE(snap.unknown);
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].pid, 4242u);

  auto u = read_all_agents_union();
  EXPECT_FALSE(u.unknown);
  ASSERT_EQ(u.rows.size(), 3u);
  EXPECT_EQ(u.rows[0].account, std::nullopt);
  EXPECT_EQ(u.rows[1].account, "work");
  // The same short id in two directories: the default listing's row is found first.
  EXPECT_EQ(u.find("ab12cd34")->state, "running");
  EXPECT_EQ(removal_config_dir(u, "ab12cd34", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(removal_config_dir(u, "ffff0000", std::nullopt).value(), work);
  EXPECT_EQ(removal_config_dir(u, "99999999", std::string("gone")).error(),
            "claude account root 'gone' is not configured");

  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_EQ(c["argv"], nlohmann::json::array({"agents", "--json", "--all"}));
    EXPECT_EQ(c["cwd"], "/");
  }
  EXPECT_EQ(calls[0]["env"]["CLAUDE_CONFIG_DIR"], nullptr);
  EXPECT_EQ(calls[2]["env"]["CLAUDE_CONFIG_DIR"], work.string());

  // stop and rm answer for a job, and the listing follows.
  auto stop = jiv::testing::run({t::fake_bin("claude").string(), "stop", "ab12cd34"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_EQ(read_all_agents().rows.at(0).state, "stopped");
  auto rm = jiv::testing::run({t::fake_bin("claude").string(), "rm", "ab12cd34"});
  EXPECT_EQ(rm.exit_code, 0) << rm.err;
  EXPECT_TRUE(read_all_agents().rows.empty());
  EXPECT_EQ(jiv::testing::run({t::fake_bin("claude").string(), "rm", "ab12cd34"}).exit_code, 1);
}

TEST(AgentsListing, FailuresAreUnknownNeverEmpty) {
  FakeClaude fake;
  {
    t::EnvScope e({{"FAKE_CLAUDE_EXIT", "1"}, {"FAKE_CLAUDE_STDERR", "boom\n"}, {"FAKE_CLAUDE_STDOUT", "[]"}});
    auto s = read_all_agents();
    EXPECT_TRUE(s.unknown);
    EXPECT_EQ(s.warnings, std::vector<std::string>{"claude agents --json --all exited non-zero: boom"});
    auto raw = read_all_agents_raw();
    EXPECT_EQ(raw.second,
              std::vector<std::string>{
                  "claude agents --json exited non-zero; stderr: 'boom'; falling back to registry-only view"});
  }
  {
    t::EnvScope e("FAKE_CLAUDE_AGENTS_JSON", "garbage{");
    EXPECT_TRUE(read_all_agents().unknown);
    EXPECT_EQ(read_all_agents_raw().second.at(0).rfind("claude agents --json parse failure: ", 0), 0u);
  }
  {
    t::EnvScope e("FAKE_CLAUDE_AGENTS_JSON", R"([{"kind":"interactive","short_id":"i"},{"short_id":"b","x":1},3])");
    auto raw = read_all_agents_raw();
    ASSERT_EQ(raw.first.size(), 1u);
    EXPECT_EQ(raw.first[0]["x"], 1);
    EXPECT_EQ(raw.second, std::vector<std::string>{"claude agents --json row 2 is not an object; skipped"});
  }
  {
    t::EnvScope e("JIV_CLAUDE_BIN", (t::tree() / "missing").string());
    auto s = read_all_agents();
    EXPECT_TRUE(s.unknown);
    EXPECT_EQ(s.warnings.at(0), "claude agents --json --all failed to start: No such file or directory (os error 2)");
  }
}
