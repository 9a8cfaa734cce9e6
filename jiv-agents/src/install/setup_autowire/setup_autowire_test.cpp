#include "install/setup_autowire/setup_autowire.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/testkit/test_env.h"

namespace jiv::setup_autowire {
namespace {

using testing::EnvScope;
using testing::read_file;
using testing::tree;
using testing::write_file;
using Kind = WireOutcome::Kind;
using Words = std::vector<std::string>;

// The interpreter line is added here, so bodies are plain shell. A mode without the execute bit
// makes a file that exists on PATH but must not count as a program.
void script(const fs::path& p, const std::string& body, unsigned mode = 0755) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

// Words are joined by single spaces with no quoting, so an argument that holds a space looks like
// two. This is enough for table keys as long as test paths and arguments contain none.
std::string joined(const Words& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// A runner that answers each command line from a table (an absent line fails)
// and keeps the lines it was given, in order.
struct Scripted {
  // Keyed by the whole joined line: one changed, missing or reordered argument misses its entry
  // and turns into a failure.
  std::map<std::string, Result<std::string, std::string>> answers;
  std::vector<std::string> calls;
  // The lambda keeps `this`, so the Scripted object must outlive the runner and stay where it is
  // while the runner is in use.
  Runner runner() {
    return [this](const Words& cmd) -> Result<std::string, std::string> {
      // Recorded before the lookup, so a command that then fails still shows up in the order
      // checks.
      calls.push_back(joined(cmd));
      auto it = answers.find(joined(cmd));
      // Same shape as the errors of `real_run`, a backquoted command followed by the exit code, so
      // failure notes can be compared as a user would see them.
      if (it == answers.end()) return Err("`" + joined(cmd) + "` exited 1: no such answer");
      return it->second;
    };
  }
};

const PluginSource kNone{};
// The `.invalid` top-level domain is reserved and never resolves, so a clone that slipped past the
// scripted runner could not reach a real host.
const PluginSource kConfigured{"https://example.invalid/jiv-plugin.git", "owner/jiv-plugin"};

TEST(AutowireClaude, SkillsDirManifestMeansNoClaudeRun) {
  write_file(tree() / ".claude" / "skills" / "jiv" / ".claude-plugin" / "plugin.json", "{}");
  Scripted s;
  // The empty answer table would make the plugin list fail, so this outcome can only come from the
  // manifest on disk.
  EXPECT_EQ(claude_wire(tree(), s.runner(), kConfigured), (WireOutcome{Kind::AlreadyInstalled, "skills-dir"}));
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(outcome_line("Claude Code", {Kind::AlreadyInstalled, "skills-dir"}),
            "  Claude Code: already installed (skills-dir)");
}

// Each row gives the answers, the outcome and the exact command sequence. The steps are list,
// help, marketplace add, install, and each row stops where its answers settle the matter.
TEST(AutowireClaude, ThePluginCommandsThenTheCloneFallback) {
  const std::string skills = (tree() / ".claude" / "skills" / "jiv").string();
  // The clone target is the same directory whose manifest is checked first, which is how a later
  // run recognises the fallback install.
  const std::string clone = "git clone --depth 1 https://example.invalid/jiv-plugin.git " + skills;
  struct Case {
    std::map<std::string, Result<std::string, std::string>> answers;
    PluginSource source;
    WireOutcome want;
    Words calls;
  };
  // Read the rows by what is left unanswered. A missing `claude plugin --help` answer stands for a
  // Claude Code without plugin commands and leads to the clone. In the two kNone rows the list
  // fails as well, which does not end the attempt, the marketplace add is left out, and a failed
  // install reports the missing repository rather than the command's own error.
  const Case cases[] = {
      {{{"claude plugin list --json", "[{\"id\":\"jiv@jivane\"}]"}}, kConfigured, {Kind::AlreadyInstalled, ""},
       {"claude plugin list --json"}},
      {{{"claude plugin list --json", "[]"}, {"claude plugin --help", "help"},
        {"claude plugin marketplace add owner/jiv-plugin", ""}, {"claude plugin install jiv@jivane", ""}},
       kConfigured, {Kind::Installed, ""},
       {"claude plugin list --json", "claude plugin --help", "claude plugin marketplace add owner/jiv-plugin",
        "claude plugin install jiv@jivane"}},
      // A Claude Code without plugin commands gets the skills directory.
      {{{"claude plugin list --json", "[]"}, {clone, ""}}, kConfigured,
       {Kind::Installed, "skills-dir; no `claude plugin update`"},
       {"claude plugin list --json", "claude plugin --help", clone}},
      {{{"claude plugin list --json", "[]"}}, kConfigured,
       {Kind::Failed, "`" + clone + "` exited 1: no such answer"}, {"claude plugin list --json", "claude plugin --help", clone}},
      // With no plugin source in the build nothing is fetched; an added marketplace still installs.
      {{{"claude plugin --help", "help"}, {"claude plugin install jiv@jivane", ""}}, kNone, {Kind::Installed, ""},
       {"claude plugin list --json", "claude plugin --help", "claude plugin install jiv@jivane"}},
      {{{"claude plugin --help", "help"}}, kNone, {Kind::Failed, "no plugin repository is configured in this build"},
       {"claude plugin list --json", "claude plugin --help", "claude plugin install jiv@jivane"}},
  };
  for (const auto& c : cases) {
    Scripted s{c.answers, {}};
    // All rows share one tree. That works because the clone is only scripted: no manifest is ever
    // written that would make a later row stop at the skills directory.
    EXPECT_EQ(claude_wire(tree(), s.runner(), c.source), c.want) << c.want.note;
    EXPECT_EQ(s.calls, c.calls) << c.want.note;
  }
}

// Replacing the skills directory is destructive, so this checks both sides: stale content goes,
// and files reached only through a link inside it stay.
TEST(AutowireClaude, TheFallbackRemovesTheOldSkillsDirWithoutFollowingALink) {
  const fs::path skills = tree() / ".claude" / "skills" / "jiv";
  const fs::path outside = tree() / "outside";
  write_file(outside / "keep.txt", "mine");
  write_file(skills / "old.txt", "stale");
  // A removal that descended through this link would delete keep.txt, which lies outside the
  // skills directory.
  fs::create_directory_symlink(outside, skills / "link");
  Scripted s;
  // Only the clone is answered. The list and help commands fail, which forces the fallback path.
  s.answers["git clone --depth 1 https://example.invalid/jiv-plugin.git " + skills.string()] = std::string();
  EXPECT_EQ(claude_wire(tree(), s.runner(), kConfigured).kind, Kind::Installed);
  // The scripted clone writes nothing, so the file's absence proves that the old directory was
  // removed rather than overwritten.
  EXPECT_FALSE(fs::exists(skills / "old.txt"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
}

TEST(AutowireParse, ClaudeList) {
  // `jiv@` has exactly four characters and is the shortest id accepted, while `jiv` lacks the
  // separator. A numeric id or an element without one is passed over, and a matching object
  // outside an array does not count.
  const std::pair<const char*, bool> cases[] = {
      {"[{\"id\":\"jiv@jivane\"}]", true}, {"[{\"id\":\"jiv\"}]", false},   {"[{\"id\":\"jiv@\"}]", true},
      {"[{\"id\":7},{\"name\":\"jiv@x\"}]", false}, {"{\"id\":\"jiv@jivane\"}", false}, {"not json", false},
      {"[{\"id\":\"other@x\"},{\"id\":\"jiv@local\"}]", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(claude_list_has_jiv(text), want) << text;
}

TEST(AutowireParse, Receipts) {
  // A partial install still counts as Installed, and whitespace around the JSON is tolerated.
  EXPECT_EQ(parse_opencode_receipt(" {\"status\":\"partial\",\"written\":3,\"version\":\"1.2\",\"config_dir\":\"/x\"}\n"),
            (WireOutcome{Kind::Installed, "3 file(s) (jivane 1.2) -> /x"}));
  // This receipt answers an install request, so `already-installed` is not a success here, unlike
  // in the Codex receipt below. A negative count is shown as 0 and absent fields as `?`.
  EXPECT_EQ(parse_opencode_receipt("{\"status\":\"already-installed\",\"written\":-1}"),
            (WireOutcome{Kind::Failed, "0 file(s) (jivane ?) -> ?"}));
  EXPECT_EQ(parse_opencode_receipt("garbage"), (WireOutcome{Kind::Failed, "unreadable install receipt"}));
  EXPECT_EQ(parse_codex_receipt("{\"status\":\"failed\",\"note\":\"fetch: 404 (x)\"}"),
            (WireOutcome{Kind::Failed, "fetch: 404 (x)"}));
  EXPECT_EQ(parse_codex_receipt("{\"status\":\"installed\",\"note\":\"jiv 1.0; start a new Codex session\"}"),
            (WireOutcome{Kind::Installed, "jiv 1.0; start a new Codex session"}));
  // A missing note becomes an empty one, which the line formatter then prints without parentheses.
  EXPECT_EQ(parse_codex_receipt("{\"status\":\"already-installed\"}"), (WireOutcome{Kind::AlreadyInstalled, ""}));
  EXPECT_EQ(parse_codex_receipt("{"), (WireOutcome{Kind::Failed, "unreadable receipt from the jiv-py engine"}));
  // Notes are inserted as they are, so a note with its own parentheses ends in two closing ones.
  EXPECT_EQ(outcome_line("Codex CLI", parse_codex_receipt("{\"status\":\"failed\",\"note\":\"a (b)\"}")),
            "  Codex CLI: FAILED (a (b))");
}

TEST(AutowireParse, AgyPaths) {
  // Position decides which adapter a line names, so the text cannot be trimmed as a whole before
  // splitting: in the fourth row that would drop the empty first line and leave only two. Single
  // lines are trimmed, as ` /a ` shows.
  const std::pair<const char*, std::optional<AgyPaths>> cases[] = {
      {"-\n-\n-", AgyPaths{}},
      {"/a\n-\n/g\n", AgyPaths{"/a", std::nullopt, "/g"}},
      {" /a \n/r\n/g", AgyPaths{"/a", "/r", "/g"}},
      {"\n/r\n/g", AgyPaths{std::nullopt, "/r", "/g"}},
      {"/a\n/r", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_agy_paths(text), want) << text;
}

TEST(AutowireLines, EveryOutcome) {
  // `read_wiring` in setup looks for `FAILED`, `needs a manual finish`, `: installed` and `:
  // already installed` in these lines. Changing one of these phrases here means changing it there
  // too.
  const std::pair<WireOutcome, const char*> cases[] = {
      {{Kind::Installed, ""}, "  pi: installed"},
      {{Kind::Installed, "n"}, "  pi: installed (n)"},
      {{Kind::AlreadyInstalled, ""}, "  pi: already installed"},
      {{Kind::NeedsManualFinish, "do x"}, "  pi: needs a manual finish - do x"},
      {{Kind::Failed, "boom"}, "  pi: FAILED (boom)"},
  };
  for (const auto& [o, want] : cases) EXPECT_EQ(outcome_line("pi", o), want);
}

// Covers the ways a command can end: success, failure with an error text on either stream, death
// by signal, and a program that cannot be started.
TEST(AutowireRun, RealRunErrors) {
  script(tree() / "ok", "printf 'out\\n'\n");
  // Both streams carry text, so the expected `bad thing` shows that standard error wins over
  // standard output and is trimmed.
  script(tree() / "fails", "echo 'partial' ; echo '  bad thing  ' >&2; exit 3\n");
  // With nothing on standard error, the trimmed standard output serves as the error text.
  script(tree() / "quiet", "echo '  only out  '; exit 2\n");
  // The shell kills itself, so there is no exit code to report and -1 takes its place.
  script(tree() / "killed", "kill -9 $$\n");
  EXPECT_EQ(real_run({(tree() / "ok").string()}), std::string("out\n"));
  EXPECT_EQ(real_run({(tree() / "fails").string(), "a"}).error(), "`" + (tree() / "fails").string() + " a` exited 3: bad thing");
  EXPECT_EQ(real_run({(tree() / "quiet").string()}).error(), "`" + (tree() / "quiet").string() + "` exited 2: only out");
  EXPECT_TRUE(real_run({(tree() / "killed").string()}).error().starts_with("`" + (tree() / "killed").string() + "` exited -1:"));
  // A program that never started has no exit code, so the error is the path and the system's
  // message, without backquotes.
  EXPECT_EQ(real_run({(tree() / "none").string()}).error(), (tree() / "none").string() + ": No such file or directory");
}

// The whole report over a PATH of stand-ins: each harness program is a script,
// the runner is scripted, and jiv-agents and jiv-py are scripts of the test.
class AutowireReport : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(bin); }
  // Detection looks only for an executable of this name, and the scripted runner answers in its
  // place, so the body is never run.
  void harness(const std::string& name, unsigned mode = 0755) { script(bin / name, "exit 0\n", mode); }
  std::string report_of(Scripted& s, const PluginSource& src = kNone) { return report(programs, s.runner(), src); }
  fs::path bin = tree() / "bin";
  // Both members start empty, which is the case of a missing `jiv-agents` and a missing front end.
  // Tests that need them assign paths.
  Programs programs;
  // PATH holds the test's bin directory alone, so the skipped list depends only on what a test
  // creates.
  EnvScope env{{{"PATH", (tree() / "bin").string()}, {"HOME", tree().string()}}};
};

TEST_F(AutowireReport, NoHarnessOnPath) {
  harness("claude", 0644);  // no execute bit: not on PATH
  // Directories normally carry execute bits, so a check of permissions alone would take this one
  // for a program.
  fs::create_directories(bin / "gemini");
  Scripted s;
  EXPECT_EQ(report_of(s), "  no agent CLIs detected on PATH - nothing to wire.\n");
  EXPECT_TRUE(s.calls.empty());
}

// Codex is wired through the front end and not by running `codex`, so being on PATH is not enough.
// The skipped harnesses come in the report's fixed order.
TEST_F(AutowireReport, OnlyCodexWithoutTheFrontEnd) {
  harness("codex");
  Scripted s;
  EXPECT_EQ(report_of(s),
            "wired the jiv plugin into your agent CLIs:\n"
            "  Codex CLI: FAILED (the jiv-py engine is missing or failed; run `jiv doctor update`)\n"
            "  skipped (not on PATH): Claude Code, Gemini CLI, OpenCode, pi, Antigravity CLI\n");
}

// Mixes harnesses that are already wired with ones that need an install, so each status answer
// decides whether an install command follows.
TEST_F(AutowireReport, EachHarnessThroughItsOwnCommands) {
  for (const char* h : {"claude", "gemini", "codex", "opencode", "pi", "agy"}) harness(h);
  const fs::path agents = tree() / "jiv-agents", py = tree() / "jiv-py";
  // This script is never run, because commands for `jiv-agents` go through the scripted runner.
  script(agents, "exit 0\n");
  // The front end answers the three snippets by the names they import.
  script(py,
         "case \"$2\" in\n"
         "  *codex_plugin*) echo '{\"status\":\"installed\",\"note\":\"jiv 2.0; start a new Codex session\"}';;\n"
         "  *_pi_extension_src*) echo /src/pi.ts;;\n"
         "  *_agy_adapter_path*) printf '/ad\\n-\\n/guard\\n';;\n"
         "esac\n");
  programs = {agents, py};
  const std::string a = agents.string(), hooks = (tree() / ".gemini" / "config" / "hooks.json").string();
  Scripted s;
  // OpenCode's `missing` leads to an install, while pi's `true` ends its part after the status.
  // For agy any status answer will do, since `null` still leads to the install, and an unreadable
  // install reply falls back to the note `Stop hook installed`.
  s.answers = {
      {"claude plugin list --json", std::string("[{\"id\":\"jiv@jivane\"}]")},
      {"gemini extensions list", std::string("jivane (1.0)\n")},
      {a + " plugin-install --installed --json opencode", std::string("{\"status\":\"missing\"}")},
      {a + " plugin-install --json opencode",
       std::string("{\"status\":\"installed\",\"written\":2,\"version\":\"1.0\",\"config_dir\":\"/oc\"}")},
      {a + " plugin-install pi --status --extension-src /src/pi.ts --json", std::string("{\"installed\":true}")},
      {a + " plugin-install agy --hooks-status --hooks-file " + hooks + " --json", std::string("{\"file\":null}")},
      {a + " plugin-install agy --hooks --adapter /ad --hooks-file " + hooks + " --guard /guard --json",
       std::string("not json")},
  };
  EXPECT_EQ(report_of(s),
            "wired the jiv plugin into your agent CLIs:\n"
            "  Claude Code: already installed\n"
            "  Gemini CLI: already installed\n"
            "  Codex CLI: installed (jiv 2.0; start a new Codex session)\n"
            "  OpenCode: installed (2 file(s) (jivane 1.0) -> /oc)\n"
            "  pi: already installed\n"
            "  Antigravity CLI: installed (Stop hook installed)\n");
  // agy comes last in the report, so its install is the final call. The front end gave `-` for the
  // role adapter, and therefore `--promote` is absent.
  EXPECT_EQ(s.calls.back(), a + " plugin-install agy --hooks --adapter /ad --hooks-file " + hooks + " --guard /guard --json");
}

TEST_F(AutowireReport, MissingJivAgentsAndHomeAndAnUnconfiguredRepository) {
  for (const char* h : {"gemini", "opencode", "pi", "agy", "claude"}) harness(h);
  // Programs.agents stays empty. The three failures below show that the verb does not fall back to
  // a PATH lookup for it.
  script(bin / "jiv-agents", "exit 0\n");  // on PATH only: not the paired program
  Scripted s;
  const std::string missing = "FAILED (the jiv-agents binary is missing; run `jiv doctor update`)";
  EXPECT_EQ(report_of(s),
            "wired the jiv plugin into your agent CLIs:\n"
            "  Claude Code: FAILED (no plugin repository is configured in this build)\n"
            "  Gemini CLI: FAILED (no plugin repository is configured in this build)\n"
            "  OpenCode: " + missing + "\n  pi: " + missing + "\n  Antigravity CLI: " + missing + "\n"
            "  skipped (not on PATH): Codex CLI\n");
  // With no source configured, commands that would fetch the plugin must not even be attempted;
  // their failing would not be enough.
  for (const auto& c : s.calls) {
    EXPECT_FALSE(c.starts_with("git ")) << c;
    EXPECT_FALSE(c.starts_with("gemini extensions install")) << c;
    EXPECT_FALSE(c.find("marketplace add") != std::string::npos) << c;
  }
  // An empty HOME is treated like an unset one. PATH is untouched, so the harnesses are still
  // detected and each has to report the problem itself.
  EnvScope no_home("HOME", "");
  s.calls.clear();
  const std::string text = report_of(s);
  EXPECT_NE(text.find("  Claude Code: FAILED (HOME is not set; cannot resolve the harness config dir)\n"), std::string::npos);
  EXPECT_NE(text.find("  Antigravity CLI: FAILED (HOME is not set; cannot resolve the harness config dir)\n"), std::string::npos);
}

TEST_F(AutowireReport, AgyShapesAndPiFailures) {
  for (const char* h : {"pi", "agy"}) harness(h);
  const fs::path agents = tree() / "jiv-agents", py = tree() / "jiv-py";
  script(agents, "exit 0\n");
  programs = {agents, py};
  const std::string a = agents.string(), hooks = (tree() / ".gemini" / "config" / "hooks.json").string();
  struct Case {
    const char* agy_lines;
    std::map<std::string, Result<std::string, std::string>> answers;
    const char* pi_line;
    const char* agy_line;
  };
  // Three dashes mean the engine answered but has no adapters, which calls for a manual finish.
  // Two lines do not parse and are reported like a missing engine. Three paths get as far as the
  // status command, which is unanswered. On pi's side, `[]` is valid JSON but not an object, so it
  // is as unreadable as garbage.
  const Case cases[] = {
      {"-\\n-\\n-\\n", {}, "  pi: FAILED (boom; run `jiv doctor update --rust`)",
       "  Antigravity CLI: needs a manual finish - adapter ships in the plugin (not this CLI-only install); wire "
       "hooks/jivane-agy-target-stop-hook.sh into ~/.gemini/config/hooks.json by hand"},
      {"/ad\\n/r\\n", {{a + " plugin-install pi --extension-src /p --json", std::string("{\"status\":\"skipped\",\"note\":\"n\"}")}},
       "  pi: FAILED (skipped: n)", "  Antigravity CLI: FAILED (the jiv-py engine is missing; cannot locate the agy adapters)"},
      {"/ad\\n/r\\n/g\\n", {{a + " plugin-install pi --extension-src /p --json", std::string("[]")}},
       "  pi: FAILED (unreadable install receipt)",
       "  Antigravity CLI: FAILED (the jiv-agents binary does not answer --hooks-status; run `jiv doctor update --rust`)"},
  };
  for (const auto& c : cases) {
    // The script is rewritten for each case while `programs` keeps the same path. Anything but the
    // pi snippet gets the agy lines, which is unambiguous because only pi and agy are on PATH.
    script(py, std::string("case \"$2\" in *_pi_extension_src*) echo /p;; *) printf '%b' '") + c.agy_lines + "';; esac\n");
    Scripted s{c.answers, {}};
    // Adds a failure with a known text, so the pi line can be checked for the command's error
    // followed by the doctor hint.
    if (!s.answers.contains(a + " plugin-install pi --extension-src /p --json"))
      s.answers[a + " plugin-install pi --extension-src /p --json"] = Err(std::string("boom"));
    const std::string text = report_of(s);
    EXPECT_NE(text.find(std::string(c.pi_line) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(c.agy_line) + "\n"), std::string::npos) << text;
  }
  // The order of --promote and --guard on the install line.
  script(py, "case \"$2\" in *_pi_extension_src*) echo /p;; *) printf '/ad\\n/r\\n/g\\n';; esac\n");
  // The key below holds the full line with `--promote` before `--guard`. With the two swapped the
  // lookup would miss and the report would show a failure.
  Scripted s;
  s.answers[a + " plugin-install agy --hooks-status --hooks-file " + hooks + " --json"] = std::string("{\"file\":\"x\"}");
  s.answers[a + " plugin-install agy --hooks --adapter /ad --hooks-file " + hooks + " --promote /r --guard /g --json"] =
      std::string("{\"note\":\"3 hooks\"}");
  EXPECT_NE(report_of(s).find("  Antigravity CLI: installed (3 hooks)\n"), std::string::npos);
}

// The whole report with the real runner over the stand-ins of tests/fakes:
// each harness keeps what it installed, so a second run finds it, and the
// clone fallback clones a real repository.
class AutowireStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin);
    for (const char* h : {"claude", "gemini", "codex", "opencode", "pi", "agy"})
      fs::create_symlink(testing::fake_bin(h), bin / h);
    programs = {testing::fake_bin("jiv-agents"), testing::fake_bin("jiv-py")};
  }
  void answer(const std::string& name, const std::string& text) { write_file(fake / "answers" / name, text); }
  // A repository serving the plugin, its manifest at the top.
  std::string plugin_repo() {
    // Both the bare repository's initial branch and the pushed ref are named `main`, so a clone
    // checks out the manifest whatever default branch git has. The identity is given on the
    // command line because the test's HOME holds no git configuration.
    const fs::path bare = tree() / "plugin.git", work = tree() / "plugin-work";
    const std::string sh = "git init -q --bare --initial-branch=main " + bare.string() + " && git init -q " + work.string() + " && cd " +
                           work.string() + " && mkdir .claude-plugin && echo '{}' > .claude-plugin/plugin.json && " +
                           "git add -A && git -c user.name=t -c user.email=t@example.invalid commit -qm plugin && " +
                           "git push -q " + bare.string() + " HEAD:refs/heads/main";
    // EXPECT is used because the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(testing::run({"/bin/sh", "-c", sh}).exit_code, 0);
    return "file://" + bare.string();
  }
  std::string calls() { return fs::exists(fake / "calls.jsonl") ? read_file(fake / "calls.jsonl") : ""; }
  fs::path bin = tree() / "bin", fake = tree() / "fake";
  Programs programs;
  EnvScope env{{{"PATH", (tree() / "bin").string() + ":/usr/bin:/bin"},
                {"HOME", tree().string()},
                {"JIV_FAKE_DIR", (tree() / "fake").string()},
                {"GIT_CONFIG_NOSYSTEM", "1"}}};
};

TEST_F(AutowireStandIns, EveryHarnessWiredThenFoundWired) {
  const std::string hooks = (tree() / ".gemini" / "config" / "hooks.json").string();
  answer("py-codex.out", "{\"status\":\"installed\",\"note\":\"jiv 2.0\"}\n");
  answer("py-pi.out", "/src/pi.ts\n");
  answer("py-agy.out", "/ad\n/role\n/guard\n");
  answer("plugin-install-opencode-installed.out", "{\"status\":\"missing\"}");
  // A `partial` status has to come out as installed in the report, here with one file written.
  answer("plugin-install-opencode.out", "{\"status\":\"partial\",\"written\":1,\"version\":\"1.0\",\"config_dir\":\"/oc\"}");
  answer("plugin-install-pi.out", "{\"status\":\"installed\"}");
  answer("plugin-install-pi-status.out", "{\"installed\":false}");
  answer("plugin-install-agy-hooks-status.out", "{\"file\":null}");
  answer("plugin-install-agy-hooks.out", "{\"note\":\"3 hooks\"}");
  const PluginSource source{plugin_repo(), "owner/jiv-plugin"};
  EXPECT_EQ(report(programs, real_run, source),
            "wired the jiv plugin into your agent CLIs:\n"
            "  Claude Code: installed\n"
            "  Gemini CLI: installed\n"
            "  Codex CLI: installed (jiv 2.0)\n"
            "  OpenCode: installed (1 file(s) (jivane 1.0) -> /oc)\n"
            "  pi: installed\n"
            "  Antigravity CLI: installed (3 hooks)\n");
  const std::string log = calls();
  // The log holds arguments as quoted JSON strings, so adjacent strings prove adjacent arguments.
  EXPECT_NE(log.find("\"plugin\",\"marketplace\",\"add\",\"owner/jiv-plugin\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"--promote\",\"/role\",\"--guard\",\"/guard\",\"--json\""), std::string::npos)
      << "the role adapter before the guard";
  EXPECT_NE(log.find("\"--hooks-file\",\"" + hooks + "\""), std::string::npos) << "agy's hooks under HOME";
  // What was installed is found again; the plugin commands are not run twice.
  answer("plugin-install-opencode-installed.out", "{\"status\":\"installed\"}");
  answer("plugin-install-pi-status.out", "{\"installed\":true}");
  answer("py-codex.out", "{\"status\":\"already-installed\",\"note\":\"jiv 2.0\"}\n");
  // Starting a fresh log limits the last check to the second run.
  fs::remove(fake / "calls.jsonl");
  const std::string again = report(programs, real_run, source);
  EXPECT_NE(again.find("  Claude Code: already installed\n"), std::string::npos) << again;
  EXPECT_NE(again.find("  Gemini CLI: already installed\n"), std::string::npos) << again;
  EXPECT_NE(again.find("  Codex CLI: already installed (jiv 2.0)\n"), std::string::npos) << again;
  // The quotes make this match a whole argument `install`. The status commands' `plugin-install`
  // does not match, since a hyphen and not a quote precedes the word there.
  EXPECT_EQ(calls().find("\"install\""), std::string::npos) << calls();
}

TEST_F(AutowireStandIns, AClaudeWithoutPluginCommandsGetsTheCloneThenTheManifest) {
  EnvScope old_claude("FAKE_CLAUDE_NO_PLUGIN", "1");
  const PluginSource source{plugin_repo(), "owner/jiv-plugin"};
  EXPECT_EQ(claude_wire(tree(), real_run, source), (WireOutcome{Kind::Installed, "skills-dir; no `claude plugin update`"}));
  // The repository has its manifest at the top, so the clone puts it exactly where the first check
  // of `claude_wire` looks.
  EXPECT_TRUE(fs::exists(tree() / ".claude" / "skills" / "jiv" / ".claude-plugin" / "plugin.json"));
  fs::remove(fake / "calls.jsonl");
  EXPECT_EQ(claude_wire(tree(), real_run, source), (WireOutcome{Kind::AlreadyInstalled, "skills-dir"}));
  EXPECT_EQ(calls(), "") << "the manifest answers without running claude";
}

TEST_F(AutowireStandIns, TheShippedEmptySourceInstallsOnlyFromAnAddedMarketplace) {
  const std::string text = report(programs, real_run, kNone);
  EXPECT_NE(text.find("  Claude Code: FAILED (no plugin repository is configured in this build)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("  Gemini CLI: FAILED (no plugin repository is configured in this build)\n"), std::string::npos);
  // Here the front end exists but its setup snippet gives no usable answer, which reads the same
  // as having no front end.
  EXPECT_NE(text.find("  Codex CLI: FAILED (the jiv-py engine is missing or failed; run `jiv doctor update`)\n"),
            std::string::npos)
      << "the front end without its setup module";
  const std::string log = calls();
  EXPECT_EQ(log.find("\"marketplace\",\"add\""), std::string::npos);
  EXPECT_EQ(log.find("\"extensions\",\"install\""), std::string::npos);
  EXPECT_EQ(log.find("\"git\""), std::string::npos);
  // A marketplace the user added before still serves the install.
  ASSERT_EQ(testing::run({testing::fake_bin("claude").string(), "plugin", "marketplace", "add", "mine/plugins"}).exit_code, 0);
  // An empty source skips adding a marketplace but not the install attempt, so the one added above
  // is enough.
  EXPECT_EQ(claude_wire(tree(), real_run, kNone), (WireOutcome{Kind::Installed, ""}));
}

// A trailing flag must be refused as well as a missing word: the match is on the whole argument
// list, not a prefix.
TEST(AutowireClassify, OnlyTheBareThreeWords) {
  EXPECT_TRUE(classify(Words{"config", "setup", "auto-wire"}));
  EXPECT_FALSE(classify(Words{"config", "setup", "auto-wire", "--json"}));
  EXPECT_FALSE(classify(Words{"config", "setup"}));
}

}  // namespace
}  // namespace jiv::setup_autowire
