// The stand-ins' plugin commands as the setup auto-wire drives them: Claude's
// marketplace and plugin install kept as state, Gemini's extensions, the
// jiv-agents plugin-install forms and the front end's setup snippets.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Runs each command as a separate process. What one call leaves for the next lives in files, under
// fake_ or a home directory a test passes in, so the order of calls within a test matters.
class PluginCommands : public ::testing::Test {
 protected:
  t::ProcResult run(const std::string& fake, std::vector<std::string> words,
                    std::map<std::string, std::optional<std::string>> knobs = {}) {
    words.insert(words.begin(), t::fake_bin(fake).string());
    knobs["JIV_FAKE_DIR"] = fake_.string();
    return t::run(words, {knobs, "", std::nullopt, std::nullopt, 60000});
  }
  void answer(const std::string& name, const std::string& text) { t::write_file(fake_ / "answers" / name, text); }
  fs::path fake_ = t::tree() / "fake";
};

TEST_F(PluginCommands, ClaudeInstallsFromAnAddedMarketplaceOnly) {
  EXPECT_EQ(run("claude", {"plugin", "list", "--json"}).out, "[]\n");
  EXPECT_EQ(run("claude", {"plugin", "--help"}).exit_code, 0);
  // No marketplace has been added yet, so the install has nowhere to look; the same command
  // succeeds after the add below.
  auto early = run("claude", {"plugin", "install", "jiv@jivane"});
  EXPECT_EQ(early.exit_code, 1);
  EXPECT_NE(early.err.find("not found in any configured marketplace"), std::string::npos);
  EXPECT_EQ(run("claude", {"plugin", "marketplace", "add", "owner/jiv-plugin"}).exit_code, 0);
  EXPECT_EQ(run("claude", {"plugin", "install", "jiv@jivane"}).exit_code, 0);
  EXPECT_EQ(run("claude", {"plugin", "list", "--json"}).out, "[{\"id\":\"jiv@jivane\",\"scope\":\"user\",\"enabled\":true}]\n");
  // Another marketplace name does not serve jivane's plugins.
  fs::remove_all(fake_ / "claude-plugins");
  // The knob names the added marketplace "other", while the install asks for the one after the
  // "@", so it must fail although a marketplace exists.
  run("claude", {"plugin", "marketplace", "add", "x/y"}, {{"FAKE_CLAUDE_MARKETPLACE_NAME", "other"}});
  EXPECT_EQ(run("claude", {"plugin", "install", "jiv@jivane"}).exit_code, 1);
  // A Claude without plugin commands fails each of them; the shared knobs fail any call.
  for (const auto& words : {std::vector<std::string>{"plugin", "--help"}, {"plugin", "list", "--json"}})
    EXPECT_EQ(run("claude", words, {{"FAKE_CLAUDE_NO_PLUGIN", "1"}}).exit_code, 1);
  EXPECT_EQ(run("claude", {"plugin", "--help"}, {{"FAKE_CLAUDE_EXIT", "7"}}).exit_code, 7);
  const std::string log = t::read_file(fake_ / "calls.jsonl");
  // Matches neighbouring arguments in the logged call, which checks their order as well as their
  // presence.
  EXPECT_NE(log.find("\"marketplace\",\"add\",\"owner/jiv-plugin\""), std::string::npos) << log;
}

// The records Claude Code keeps of a directory marketplace and an install of
// it, as the plugin installation's readers meet them in the home directory.
TEST_F(PluginCommands, ClaudeKeepsItsPluginRecordsInTheHome) {
  const fs::path home = t::tree() / "home";
  const fs::path stage = t::tree() / "stage";
  // The version given here becomes the last directory of the installed copy, checked below as
  // jiv/2.1.0.
  t::write_file(stage / ".claude-plugin/plugin.json", R"({"name":"jiv","version":"2.1.0"})");
  t::write_file(stage / "hooks/hooks.json", "{}");
  const std::map<std::string, std::optional<std::string>> at_home = {{"HOME", home.string()}};
  ASSERT_EQ(run("claude", {"plugin", "marketplace", "add", stage.string()}, at_home).exit_code, 0);
  const std::string markets = t::read_file(home / ".claude/plugins/known_marketplaces.json");
  // The raw string spans lines, so the layout of the JSON is compared along with its values.
  EXPECT_NE(markets.find(R"("source": {
      "source": "directory",
      "path": ")" + stage.string() + "\""), std::string::npos) << markets;
  EXPECT_NE(markets.find(R"("installLocation": ")" + stage.string() + "\""), std::string::npos);

  ASSERT_EQ(run("claude", {"plugin", "install", "jiv@jivane"}, at_home).exit_code, 0);
  const fs::path copy = home / ".claude/plugins/cache/jivane/jiv/2.1.0";
  EXPECT_EQ(t::read_file(copy / "hooks/hooks.json"), "{}");
  const std::string installed = t::read_file(home / ".claude/plugins/installed_plugins.json");
  EXPECT_NE(installed.find(R"("installPath": ")" + copy.string() + "\""), std::string::npos) << installed;
  // A second install is refused, not repeated; changed files get in through update.
  auto twice = run("claude", {"plugin", "install", "jiv@jivane"}, at_home);
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_NE(twice.err.find("already installed"), std::string::npos);

  // The version stays the same, so the update must copy the files again into the same directory.
  t::write_file(stage / "hooks/hooks.json", "{\"new\":1}");
  EXPECT_EQ(run("claude", {"plugin", "update", "jiv@jivane"}, at_home).exit_code, 0);
  EXPECT_EQ(t::read_file(copy / "hooks/hooks.json"), "{\"new\":1}");
  auto knobbed = at_home;
  knobbed["FAKE_CLAUDE_UPDATE_EXIT"] = "6";
  EXPECT_EQ(run("claude", {"plugin", "update", "jiv@jivane"}, knobbed).exit_code, 6);
  knobbed = at_home;
  knobbed["FAKE_CLAUDE_UNINSTALL_EXIT"] = "4";
  EXPECT_EQ(run("claude", {"plugin", "uninstall", "jiv@jivane"}, knobbed).exit_code, 4);
  // The uninstall that the knob made fail must not have removed anything.
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(run("claude", {"plugin", "uninstall", "jiv@jivane"}, at_home).exit_code, 0);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(t::read_file(home / ".claude/plugins/installed_plugins.json").find("jiv@jivane"), std::string::npos);
  // The uninstall above also ended the right to update: there is no install left to refresh.
  EXPECT_EQ(run("claude", {"plugin", "update", "jiv@jivane"}, at_home).exit_code, 1);
}

TEST_F(PluginCommands, GeminiExtensionsListAndInstall) {
  EXPECT_EQ(run("gemini", {"extensions", "list"}).out, "No extensions installed.\n");
  auto in = run("gemini", {"extensions", "install", "https://example.invalid/jiv-plugin.git"});
  EXPECT_EQ(in.exit_code, 0);
  // The listed name is not taken from the address, whose last part is jiv-plugin.
  EXPECT_EQ(run("gemini", {"extensions", "list"}).out, "jivane (1.0.0)\n");
  EXPECT_EQ(run("gemini", {"extensions", "update"}).exit_code, 2);
  EXPECT_EQ(run("gemini", {"extensions", "list"}, {{"FAKE_GEMINI_EXIT", "3"}}).exit_code, 3);
}

TEST_F(PluginCommands, JivAgentsPluginInstallFormsFromAnswers) {
  struct Case {
    std::vector<std::string> words;
    const char* form;  // nullptr: not a form it answers
  };
  // The forms are matched by exact word order. "--json opencode" is answered but "opencode --json"
  // is not, and "--promote" must come before "--guard". The agy hooks form gives the same answer
  // file with or without those two options.
  const Case cases[] = {
      {{"plugin-install", "--installed", "--json", "opencode"}, "opencode-installed"},
      {{"plugin-install", "--json", "opencode"}, "opencode"},
      {{"plugin-install", "pi", "--status", "--extension-src", "/s", "--json"}, "pi-status"},
      {{"plugin-install", "pi", "--extension-src", "/s", "--json"}, "pi"},
      {{"plugin-install", "agy", "--hooks-status", "--hooks-file", "/h", "--json"}, "agy-hooks-status"},
      {{"plugin-install", "agy", "--hooks", "--adapter", "/a", "--hooks-file", "/h", "--json"}, "agy-hooks"},
      {{"plugin-install", "agy", "--hooks", "--adapter", "/a", "--hooks-file", "/h", "--promote", "/r", "--guard",
        "/g", "--json"},
       "agy-hooks"},
      {{"plugin-install", "agy", "--hooks", "--adapter", "/a", "--hooks-file", "/h", "--guard", "/g", "--promote",
        "/r", "--json"},
       nullptr},
      {{"plugin-install", "opencode", "--json"}, nullptr},
  };
  for (const auto& c : cases) {
    // Clears the previous case's answer, so the first run below meets none.
    fs::remove_all(fake_ / "answers");
    auto none = run("jiv-agents", c.words);
    // Exit 1 means the form is known but has no answer file; exit 2 means the form itself is not
    // recognised.
    EXPECT_EQ(none.exit_code, c.form ? 1 : 2) << c.words.back();
    if (!c.form) continue;
    // The file name is built from the form: "pi-status" is answered from
    // plugin-install-pi-status.out.
    answer(std::string("plugin-install-") + c.form + ".out", std::string("{\"form\":\"") + c.form + "\"}");
    auto r = run("jiv-agents", c.words);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("{\"form\":\"") + c.form + "\"}");
  }
  // The last loop pass emptied the answers, so these two files alone decide the exit code and the
  // error text.
  answer("plugin-install-pi.exit", "4");
  answer("plugin-install-pi.err", "no node");
  auto failed = run("jiv-agents", {"plugin-install", "pi", "--extension-src", "/s", "--json"});
  EXPECT_EQ(failed.exit_code, 4);
  EXPECT_EQ(failed.err, "no node");
}

TEST_F(PluginCommands, JivAgentsStatusCarriesTheBandItIsGiven) {
  EXPECT_EQ(run("jiv-agents", {"status"}).out, "capacity: live 0\n");
  EXPECT_EQ(run("jiv-agents", {"status"}, {{"FAKE_AGENTS_MAX_LIVE", "6"}}).out, "capacity: live 0 budget max_live 6\n");
  // The answer file wins over the budget knob: its text comes out unchanged, without the 6.
  answer("status.out", "budget max_live \n");
  EXPECT_EQ(run("jiv-agents", {"status"}, {{"FAKE_AGENTS_MAX_LIVE", "6"}}).out, "budget max_live \n");
  // The exit knob in turn wins over the answer file, which is still in place.
  EXPECT_EQ(run("jiv-agents", {"status"}, {{"FAKE_JIV_AGENTS_EXIT", "1"}}).exit_code, 1);
}

TEST_F(PluginCommands, FrontEndSetupSnippetsByTheirImports) {
  const std::string codex = "from jiv.setup.codex_plugin import converge\n";
  const std::string pi = "from jiv.setup.integration import _pi_extension_src\n";
  const std::string agy = "from jiv.setup.integration import _agy_adapter_path\n";
  for (const auto& program : {codex, pi, agy}) {
    // Without an answer file the call fails the way Python does when the module is not installed.
    auto missing = run("jiv-py", {"-c", program});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("ModuleNotFoundError"), std::string::npos);
  }
  answer("py-codex.out", "{\"status\":\"installed\"}\n");
  answer("py-pi.out", "/src/pi.ts\n");
  answer("py-agy.out", "/ad\n-\n/g\n");
  answer("py-agy.exit", "0");
  EXPECT_EQ(run("jiv-py", {"-c", codex}).out, "{\"status\":\"installed\"}\n");
  EXPECT_EQ(run("jiv-py", {"-c", pi}).out, "/src/pi.ts\n");
  EXPECT_EQ(run("jiv-py", {"-c", agy}).out, "/ad\n-\n/g\n");
  // Any other program is the retro hook's: taken, silently.
  auto other = run("jiv-py", {"-c", "print(1)"});
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_EQ(other.out, "");
  EXPECT_EQ(run("jiv-py", {"-c", codex}, {{"FAKE_JIV_PY_EXIT", "5"}}).exit_code, 5);
  // config set is logged where the setup tests read it.
  EXPECT_EQ(run("jiv-py", {"config", "set", "agents.max_live", "6"}).exit_code, 0);
  EXPECT_EQ(t::read_file(fake_ / "config-set.txt"), "agents.max_live 6 global\n");
}

// The identity and the mail hold a fleet pause relies on: the identity's keys
// nested as the front end nests them, the hold kept between calls and lifted by
// the release form.
TEST_F(PluginCommands, FrontEndIdentityAndMailHold) {
  // The knob's value comes back as claude_session_uuid, nested under session and raw, while
  // harness_session_id keeps its fixed alias.
  auto who = run("jiv-py", {"whoami", "--json"}, {{"FAKE_JIV_PY_WHOAMI_UUID", "11111111-2222-4333-8444-555555555555"}});
  EXPECT_EQ(who.exit_code, 0);
  EXPECT_EQ(who.out,
            "{\"harness_session_id\":\"fake-alias\",\"session\":{\"raw\":{\"claude_session_uuid\":"
            "\"11111111-2222-4333-8444-555555555555\"}}}\n");
  EXPECT_EQ(run("jiv-py", {"whoami", "--json"}, {{"FAKE_JIV_PY_EXIT", "1"}}).exit_code, 1);

  // With nothing stored yet, the status reports that there is no hold; this is the text the
  // release must bring back.
  EXPECT_EQ(run("jiv-py", {"agents", "mail", "hold", "--status"}).out, "mail hold: no hold - mail is delivered\n");
  EXPECT_EQ(run("jiv-py", {"agents", "mail", "hold", "--for", "2"}).out, "mail held for 2 minutes\n");
  auto held = run("jiv-py", {"agents", "mail", "hold", "--status"}).out;
  EXPECT_TRUE(held.starts_with("mail hold: held, lifts in ~1")) << held;  // 120 s less the moments since
  // The release uses a different command form from the one that set the hold, yet it must clear
  // the same stored state, as the next status shows.
  EXPECT_EQ(run("jiv-py", {"mail-hold", "--session", "ses_1", "--off"}).out, "released ses_1\n");
  EXPECT_EQ(run("jiv-py", {"agents", "mail", "hold", "--status"}).out, "mail hold: no hold - mail is delivered\n");
  // The knob's text replaces the status even though no hold is stored.
  EXPECT_EQ(run("jiv-py", {"agents", "mail", "hold", "--status"}, {{"FAKE_JIV_PY_HOLD_STATUS", "held by team"}}).out,
            "held by team\n");
  auto none = run("jiv-py", {"agents", "mail", "hold", "--status"}, {{"FAKE_JIV_PY_EXIT", "3"}});
  EXPECT_EQ(none.exit_code, 3);
  // A hold with neither a duration nor a status request is a usage error.
  EXPECT_EQ(run("jiv-py", {"agents", "mail", "hold"}).exit_code, 2);
}

}  // namespace
