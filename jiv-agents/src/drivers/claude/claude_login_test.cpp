#include "drivers/claude/claude_login.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::claude_login {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

std::string reason(const Login& l) {
  const auto* i = std::get_if<Inconclusive>(&l);
  return i ? i->reason : "<conclusive>";
}

TEST(LoginClassify, VerdictsFromExitAndOutput) {
  struct Case {
    bool ok;
    std::string out;
    Login want;
  };
  const std::vector<Case> cases = {
      {true, R"({"is_error":false,"result":"Not logged in"})", LoggedIn{}},
      {false, R"({"is_error":true,"result":"another Claude Code process; Please run /login"})",
       Inconclusive{"transient refresh race: another Claude Code process; Please run /login"}},
      {false, R"({"is_error":true,"result":"OAuth token revoked · Please run /login"})",
       LoggedOut{"OAuth token revoked · Please run /login"}},
      {false, R"({"is_error":true,"result":" overloaded "})", Inconclusive{"error with no dead-login marker: overloaded"}},
      {true, R"({"is_error":true,"result":"x"})",
       Inconclusive{"exit status and is_error disagree (success=true, is_error=Some(true)): x"}},
      {false, R"({"result":"x"})", Inconclusive{"exit status and is_error disagree (success=false, is_error=None): x"}},
      {true, "[1,2]", Inconclusive{"exit status and is_error disagree (success=true, is_error=None): "}},
      {true, "  Hello there\n", Inconclusive{"output was not one JSON object: Hello there"}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.ok, c.out), c.want) << c.out;
}

TEST(LoginClassify, TruncateKeepsTwoHundredCharacters) {
  const std::string two_hundred(200, 'a');
  EXPECT_EQ(truncate(" " + std::string(199, 'a')), std::string(199, 'a'));
  EXPECT_EQ(truncate(two_hundred), two_hundred);
  EXPECT_EQ(truncate(two_hundred + "b"), two_hundred + "...");
  // Characters, not bytes: 201 two-byte letters are cut after the 200th.
  std::string umlauts;
  for (int i = 0; i < 201; ++i) umlauts += "ü";
  EXPECT_EQ(truncate(umlauts), umlauts.substr(0, 400) + "...");
}

struct StandIn {
  fs::path bin = t::tree() / "bin";
  fs::path seen = t::tree() / "seen";
  explicit StandIn(const std::string& body) {
    t::write_file(bin / "claude", "#!/bin/sh\n" + body);
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
};

TEST(LoginProbe, RunsTheMinimalTurnInTheAccountsDirectoryWithoutPoisonKeys) {
  StandIn s("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + (t::tree() / "seen").string() +
            "\nenv > " + (t::tree() / "env").string() + "\npwd > " + (t::tree() / "pwd").string() +
            "\necho '{\"is_error\":false,\"result\":\"ok\"}'\n");
  t::EnvScope env({{"PATH", s.bin.string() + ":/usr/bin:/bin"},
                   {"ANTHROPIC_API_KEY", "sk-poison"},
                   {"CLAUDE_CODE_OAUTH_TOKEN", "tok-poison"},
                   {"JIV_AGENT_SELF", "someone"},
                   {"CLAUDE_CONFIG_DIR", "/elsewhere"}});
  const fs::path dir = t::tree() / "acct";
  EXPECT_EQ(probe_config_dir(dir), Login{LoggedIn{}});
  std::string want;
  for (const auto& a : probe_args()) want += a + "\n";
  EXPECT_EQ(t::read_file(s.seen), want);
  EXPECT_EQ(probe_args().size(), 16u);
  EXPECT_EQ(probe_args()[10], "");
  EXPECT_EQ(probe_args()[14], R"({"disableAllHooks":true})");
  const std::string seen_env = t::read_file(t::tree() / "env");
  EXPECT_NE(seen_env.find("CLAUDE_CONFIG_DIR=" + dir.string() + "\n"), std::string::npos);
  for (const char* poison : {"sk-poison", "tok-poison", "JIV_AGENT_SELF="}) {
    EXPECT_EQ(seen_env.find(poison), std::string::npos) << poison;
  }
  std::error_code ec;
  EXPECT_EQ(fs::path(t::read_file(t::tree() / "pwd").substr(0, t::read_file(t::tree() / "pwd").size() - 1)), fs::canonical(fs::temp_directory_path(), ec));
}

TEST(LoginProbe, HungOrMissingProgramsAreInconclusive) {
  {
    StandIn s("sleep 30\n");
    t::EnvScope env("PATH", s.bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(reason(probe_config_dir_within(t::tree(), 1)), "probe timed out after 1s");
  }
  t::EnvScope env("PATH", (t::tree() / "empty").string());
  EXPECT_TRUE(reason(probe_config_dir(t::tree())).starts_with("claude not runnable: ")) << reason(probe_config_dir(t::tree()));
}

TEST(LoginRecord, KeepsOtherMembersAndReRecordsInPlace) {
  const fs::path home = t::tree() / "agents";
  const fs::path file = home / "login-probes.json";
  t::write_file(file, R"({"note":1,"probes":{"a":{"verdict":"logged_in"},"b":{"verdict":"logged_in"}}})");
  record_verdict(home, "a", "/cfg/a", LoggedOut{"Not logged in"});
  record_verdict(home, "c", "/cfg/c", LoggedIn{});
  record_verdict(home, "b", "/cfg/b", Inconclusive{"x"});
  const std::string text = t::read_file(file);
  EXPECT_NE(text.back(), '\n');
  auto doc = json_text::parse(text).value();
  EXPECT_EQ(doc["note"], 1);
  std::vector<std::string> order;
  for (auto& [k, v] : doc["probes"].items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
  const auto& a = doc["probes"]["a"];
  std::vector<std::string> keys;
  for (auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"verdict", "config_dir", "at_epoch", "detail"}));
  EXPECT_EQ(a["verdict"], "logged_out");
  EXPECT_EQ(a["detail"], "Not logged in");
  EXPECT_EQ(doc["probes"]["b"], (nlohmann::ordered_json{{"verdict", "logged_in"}}));
  EXPECT_EQ(t::files_under(home).size(), 1u);

  t::write_file(file, "[1]");
  record_verdict(home, "z", "/cfg/z", LoggedIn{});
  auto fresh = json_text::parse(t::read_file(file)).value();
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh["probes"].size(), 1u);
}

}  // namespace
}  // namespace jiv::claude_login
