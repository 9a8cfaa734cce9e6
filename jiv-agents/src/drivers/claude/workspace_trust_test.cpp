/*
 * Checks the trust decision from the file's content up to the refusal of a spawn. Each test builds
 * its own directories under t::tree() and steers the code through environment variables, which
 * t::EnvScope sets for the length of a block. The first test covers check, the next two cover
 * where the configuration directory comes from, and the last covers preflight and the operator's
 * switch.
 */
#include "drivers/claude/workspace_trust.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_workspace_trust;
using Json = nlohmann::ordered_json;

namespace {

// Json(dir).dump() quotes and escapes the path so that it is a valid JSON key; value is pasted in
// as raw JSON, so true is the boolean and a string would need its own quotes.
void trust(const fs::path& root, const std::string& dir, const std::string& value = "true") {
  t::write_file(root / ".claude.json",
                R"({"projects":{)" + Json(dir).dump() + R"(:{"hasTrustDialogAccepted":)" + value + "}}}");
}

}  // namespace

TEST(WorkspaceTrust, WhatCountsAsTrust) {
  fs::path root = t::tree() / "cfg";
  fs::path work = t::tree() / "work";
  fs::create_directories(work);
  // The last case uses this link as cwd while the file names only the real directory. It holds
  // because fs::canonical turns the link into work, which in turn needs t::tree() to be free of
  // links itself.
  fs::create_directory_symlink(work, t::tree() / "link");
  const std::string file = (root / ".claude.json").string();
  struct Case {
    const char* name;
    std::optional<std::string> doc;  // the trust file; none: no file
    fs::path cwd;
    bool trusted;
  } cases[] = {
      {"no file", std::nullopt, work, false},
      {"not JSON", "{", work, false},
      {"accepted", R"({"projects":{")" + work.string() + R"(":{"hasTrustDialogAccepted":true}}})", work, true},
      {"a string is not trust", R"({"projects":{")" + work.string() + R"(":{"hasTrustDialogAccepted":"true"}}})", work,
       false},
      {"a number is not trust", R"({"projects":{")" + work.string() + R"(":{"hasTrustDialogAccepted":1}}})", work,
       false},
      {"another directory", R"({"projects":{"/elsewhere":{"hasTrustDialogAccepted":true}}})", work, false},
      {"found through the canonical path",
       R"({"projects":{")" + work.string() + R"(":{"hasTrustDialogAccepted":true}}})", t::tree() / "link", true},
  };
  for (const auto& c : cases) {
    // The directory is cleared for each case, or the "no file" case and its neighbours would
    // depend on what an earlier case wrote.
    fs::remove_all(root);
    if (c.doc) t::write_file(root / ".claude.json", *c.doc);
    auto got = check(root, c.cwd);
    if (c.trusted)
      EXPECT_EQ(got, std::nullopt) << c.name;
    else
      EXPECT_EQ(got, std::optional<std::string>(file)) << c.name;
  }
}

TEST(WorkspaceTrust, TheAccountsConfigurationDirectory) {
  fs::path config = t::tree() / "g" / "config.toml";
  // HOME and CLAUDE_CONFIG_DIR get different values, so each result shows which source it came
  // from.
  t::EnvScope env(
      {{"JIV_GLOBAL_SETTINGS_PATH", config.string()}, {"HOME", "/home/u"}, {"CLAUDE_CONFIG_DIR", "/env/claude"}});
  // If the setting did not take effect, the cases below would read some other configuration, so
  // the test stops here.
  ASSERT_EQ(jiv::agents_config::global_config_path(), std::optional<fs::path>(config));
  t::write_file(config,
                "[accounts]\nrecords = [\n"
                "  { id = \"work\", config_dir = \"~/claude-work\" },\n"
                "  { id = \"dup\", config_dir = \"/first\" },\n"
                "  { id = \"dup\" },\n"
                "  { id = \"tilde\", config_dir = \"~\" },\n"
                "  { id = \"spaced\", config_dir = \"  /spaced  \" },\n"
                "]\n");
  // An account of blanks counts as none, and " work " is trimmed before the lookup. The directory
  // "~" stays as it is because only a leading "~/" is expanded, while "  /spaced  " loses its
  // blanks.
  struct Case {
    std::optional<std::string> account;
    fs::path want;
  } cases[] = {
      {std::nullopt, "/env/claude"},
      {"   ", "/env/claude"},
      {"work", "/home/u/claude-work"},
      {" work ", "/home/u/claude-work"},
      {"dup", "/env/claude"},  // the last record decides, and it names no directory
      {"tilde", "~"},
      {"spaced", "/spaced"},
      {"nobody", "/env/claude"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved_config_root(c.account), c.want) << c.account.value_or("<none>");
  {
    // An empty CLAUDE_CONFIG_DIR must behave like an unset one, which leaves HOME as the next
    // source.
    t::EnvScope no_env("CLAUDE_CONFIG_DIR", "");
    EXPECT_EQ(resolved_config_root(std::nullopt), fs::path("/home/u"));
  }
  // The providers table stands in for a missing accounts table.
  t::write_file(config, "[providers]\nrecords = [{ id = \"p\", config_dir = \"/p\" }]\n");
  EXPECT_EQ(resolved_config_root(std::string("p")), fs::path("/p"));
  t::write_file(config, "not = = toml");
  // A configuration that does not parse is no error for the caller: the account is simply not
  // found and the environment decides.
  EXPECT_EQ(resolved_config_root(std::string("p")), fs::path("/env/claude"));
}

TEST(WorkspaceTrust, HomeExpansion) {
  {
    t::EnvScope env("HOME", "/home/u");
    EXPECT_EQ(expand_home("~/a/b"), fs::path("/home/u/a/b"));
    EXPECT_EQ(expand_home("~"), fs::path("~"));
    // The form ~bob, another user's home in a shell, is left alone, as the second character is not
    // a slash.
    EXPECT_EQ(expand_home("~bob/x"), fs::path("~bob/x"));
  }
  // Here std::nullopt removes HOME altogether, and without it the text must come back unchanged.
  t::EnvScope env("HOME", std::nullopt);
  EXPECT_EQ(expand_home("~/a"), fs::path("~/a"));
}

TEST(WorkspaceTrust, OnlyAClaudeSpawnOutsideAPaneIsChecked) {
  fs::path root = t::tree() / "cfg";
  fs::path work = t::tree() / "work";
  fs::create_directories(work);
  // JIV_SPAWN_GATE is unset so that a value from the developer's own shell cannot switch the check
  // off.
  t::EnvScope env({{"CLAUDE_CONFIG_DIR", root.string()}, {"JIV_SPAWN_GATE", std::nullopt}});
  using Kind = Outcome::Kind;
  EXPECT_EQ(preflight("codex", "bg", std::nullopt, work.string()).kind, Kind::NotApplicable);
  EXPECT_EQ(preflight("claude", "pane", std::nullopt, work.string()).kind, Kind::NotApplicable);
  auto o = preflight("claude", "bg", std::nullopt, work.string());
  EXPECT_EQ(o.kind, Kind::Untrusted);
  // No .claude.json exists yet, and the outcome still names the file that would have held the
  // record.
  EXPECT_EQ(o.trust_file, (root / ".claude.json").string());
  trust(root, work.string());
  EXPECT_EQ(preflight("claude", "headless", std::nullopt, work.string()).kind, Kind::Trusted);

  // A spawn without a provider is a Codex one; "0" alone turns the check off.
  fs::remove(root / ".claude.json");
  Json params = {{"provider", "claude"}, {"cwd", work.string()}};
  // Without a provider key the spawn is not checked, although its directory is just as untrusted
  // as the one in params.
  EXPECT_FALSE(spawn_preflight_refuses(Json{{"cwd", work.string()}}, "bg"));
  EXPECT_TRUE(spawn_preflight_refuses(params, "bg"));
  for (const char* off : {"00", "false"}) {
    t::EnvScope gate("JIV_SPAWN_GATE", off);
    EXPECT_TRUE(spawn_preflight_refuses(params, "bg")) << off;
  }
  t::EnvScope gate("JIV_SPAWN_GATE", "0");
  EXPECT_FALSE(spawn_preflight_refuses(params, "bg"));
  // The bypass is the operator's: an agent's spawn meets the check.
  t::EnvScope agent("JIV_AGENT_SELF", "agent-1");
  EXPECT_TRUE(spawn_preflight_refuses(params, "bg"));
}
