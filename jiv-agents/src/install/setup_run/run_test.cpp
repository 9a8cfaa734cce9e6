#include "install/setup_run/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "install/setup_run/steps.h"
#include "install/setup_run/writes.h"

namespace jiv::setup_run {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using testing::fake_bin;
using testing::read_file;
using testing::tree;
using testing::write_file;
using Words = std::vector<std::string>;

// Writes an executable shell script; without the chmod the run could not start it as a program.
void script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
}

TEST(SetupAnswers, PromptAnswers) {
  // An empty string is a bare Enter and accepts, while `nullopt` is end of input and declines.
  // "ye" and "yep" pin that the whole trimmed word is compared, not a prefix, and the \xff byte
  // makes the last answer invalid UTF-8.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"", true},     {"  ", true},    {"y", true},   {"YES", true},  {" Yes \r", true}, {"yep", false},
      {"n", false},   {"no", false},   {"ye", false}, {std::nullopt, false}, {"y\xff", false},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(accepts(line), want) << line.value_or("<eof>");
}

TEST(SetupAnswers, WhenTheRunAsks) {
  // Both variables are blanked first, since the suite may itself be started inside a Claude Code
  // session, where the first expectation would fail.
  EnvScope clean{{{"CLAUDECODE", ""}, {"CLAUDE_CODE_CHILD_SESSION", ""}}};
  Opts plain, json, yes;
  json.json = true;
  yes.yes = true;
  EXPECT_TRUE(interactive_run(plain, true));
  EXPECT_FALSE(interactive_run(plain, false));
  EXPECT_FALSE(interactive_run(json, true));
  EXPECT_FALSE(interactive_run(yes, true));
  for (const char* var : {"CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION"}) {
    // The options and the terminal would allow asking here, so a false result can only come from
    // the session variable.
    EnvScope inside(var, "1");
    EXPECT_FALSE(interactive_run(plain, true)) << var;
  }
}

TEST(SetupWiring, LinesAreSortedByTheirWords) {
  Report r;
  // The sample mixes a header line, CRLF, indentation and a blank line, none of which may leave a
  // trace in the entries. Precedence matters too: the codex and opencode lines both contain
  // "installed", yet "FAILED" and "needs a manual finish" must send them to `needs_human`.
  read_wiring(
      "wired the jiv plugin into 4 agent CLIs:\r\n"
      "  claude: installed (marketplace)\n\n"
      "gemini: already installed\n"
      "codex: FAILED: receipt: installed\n"
      "opencode: installed; needs a manual finish\n"
      "skipped (not on PATH): pi, agy\n",
      r);
  EXPECT_EQ(r.done, (Words{"harness-wiring: claude: installed (marketplace)", "harness-wiring: gemini: already installed"}));
  EXPECT_EQ(r.needs_human, (Words{"harness-wiring: codex: FAILED: receipt: installed",
                                  "harness-wiring: opencode: installed; needs a manual finish"}));
  EXPECT_EQ(r.skipped, (Words{"harness-wiring: skipped (not on PATH): pi, agy"}));
  EXPECT_TRUE(r.restart_needed);
  // "already installed" contains the word "installed" but changes nothing, so on its own it must
  // not ask for a restart.
  Report already;
  read_wiring("gemini: already installed\n", already);
  EXPECT_FALSE(already.restart_needed);
}

TEST(SetupBand, DigitsAfterTheBudgetText) {
  // The digits must follow the single space directly, so a second space gives nothing. The
  // twenty-digit value exceeds the 64-bit maximum of about 9.2e18 and is refused rather than
  // clamped. With two matches the first one counts, hence 3 and not 9.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"capacity: live 1 budget max_live 6 load 0.2\n", 6}, {"budget max_live 12", 12},
      {"budget max_live x", std::nullopt},                  {"budget max_live  6", std::nullopt},
      {"capacity: live 1\n", std::nullopt},                 {"budget max_live 99999999999999999999", std::nullopt},
      {"budget max_live 3 budget max_live 9", 3},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(band_of(text), want) << text;
}

TEST(SetupCargoBin, ComponentSuffixOfAPathDirectory) {
  // Whole path components are compared, not text: "/home/u/my.cargo/bin" ends in the right
  // characters, but its component is `my.cargo`. A trailing slash does not hide the match, and a
  // relative directory counts as well.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/bin:/home/u/.cargo/bin", true}, {"/home/u/.cargo/bin/", true}, {"/home/u/my.cargo/bin", false},
      {"/home/u/.cargo/bin2", false},         {"", false},                  {".cargo/bin", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(cargo_bin_on(path), want) << path;
}

// What one call to `run` leaves behind: its exit code and the text it wrote to each standard
// stream.
struct Ran {
  int code;
  std::string out, err;
};

// One setup run in a repository named My_Repo-2 with every outside program a
// stand-in: `self` answers the wiring verb and hands `config set` to the
// jiv-py stand-in, `status` prints the capacity line of the test's choosing.
class SetupRun : public ::testing::Test {
 protected:
  void SetUp() override { prepare(); }
  // A fresh start for each case of a table: no state, no writes, every stand-in back.
  void prepare() {
    // Only these four paths are wiped. `self` is overwritten below and `agents` is put back by
    // `set_band`, while other files in the repository survive from case to case. Removing `fake`
    // also drops the record of earlier config writes.
    for (const auto& p : {tree() / "state", tree() / "fake", bin, repo / ".jiv"}) fs::remove_all(p);
    // This directory is what makes the tree count as a repository; without it the project steps
    // would be left out.
    fs::create_directories(repo / ".git");
    fs::create_directories(bin);
    fs::create_symlink(fake_bin("gh"), bin / "gh");
    write_file(tree() / "fake" / "gh" / "auth status.out", "github.com\n  Logged in to github.com account u\n");
    script(bin / "cargo", "echo 'cargo 1.80.0 (abc 2024-07-01)'\n");
    script(self, "if [ \"$1 $2 $3\" = 'config setup auto-wire' ]; then printf '%s\\n' \"$WIRING\"; exit 3; fi\nexec " +
                     fake_bin("jiv-py").string() + " \"$@\"\n");
    set_band("capacity: live 0 budget max_live 6\n");
  }
  // The capacity line the jiv-agents stand-in prints for `status`.
  void set_band(const std::string& text) {
    write_file(tree() / "fake" / "answers" / "status.out", text);
    // `symlink_status` looks at the link itself, so a link whose target is absent still counts as
    // present; `create_symlink` would throw if the name were taken. A case that removed the link
    // gets it back here.
    if (!fs::exists(fs::symlink_status(agents))) fs::create_symlink(fake_bin("jiv-agents"), agents);
  }
  // Captures both streams around an in-process call, so the code under test sees the fixture's
  // environment directly.
  Ran run_setup(const Words& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = run(args, Programs{self, agents.string()});
    return {code, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  }
  // Takes the words by value because it appends --json. Beyond parsing, it requires exit code 0,
  // an empty error stream and exactly one newline, so the JSON report has to stay on a single
  // line. The ordered type keeps the keys as printed.
  nlohmann::ordered_json run_json(Words args) {
    args.push_back("--json");
    auto r = run_setup(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    return nlohmann::ordered_json::parse(r.out);
  }
  fs::path repo = tree() / "My_Repo-2", bin = tree() / "bin", self = tree() / "jiv", agents = tree() / "agents";
  EnvScope env{{{"JIV_FAKE_DIR", (tree() / "fake").string()},
                {"JIV_STATE_DIR", (tree() / "state").string()},
                {"JIV_REPO_ROOT", (tree() / "My_Repo-2").string()},
                {"PATH", (tree() / "bin").string() + ":/usr/bin:/bin"},
                {"WIRING", "wired the jiv plugin into 1 agent CLI:\nclaude: installed\nskipped (not on PATH): gemini"},
                {"CLAUDECODE", ""},
                {"CLAUDE_CODE_CHILD_SESSION", ""}}};
  fs::path global_cfg = tree() / "state" / "config.toml";
};

TEST_F(SetupRun, ACompleteCleanRunWritesItsKeysAndBothMarkers) {
  // With no options both the global and the project layer run. The contributor steps stay out
  // because this repository has no crates/jiv/Cargo.toml. The band of 6 differs from the default
  // of 3 and is written, and My_Repo-2 becomes the prefix myrepo2: lower case, with the underscore
  // and hyphen dropped.
  const auto j = run_json({});
  EXPECT_EQ(j["done"], (Words{"harness-wiring: claude: installed", "concurrency-band: agents.max_live = 6",
                              "backlog-prefix: backlog.id_prefix = myrepo2"}));
  EXPECT_EQ(j["needs_human"], Words{});
  EXPECT_EQ(j["skipped"], (Words{"harness-wiring: skipped (not on PATH): gemini",
                                 "gh-auth: gh is already authenticated",
                                 "accounts: review with `jiv config accounts`; login needs a browser",
                                 "guardrails: guards.preset already standard",
                                 "worktree-policy: left unset (harness-native default)",
                                 "plans-dir: plans_dir stays at its default (.jiv/plans/)",
                                 "review-bots: review.github_apps left empty (no bot reviews requested)"}));
  // Three steps are done but only two paths appear: wiring adds none, and the two config writes go
  // to the global and the repository file in that order.
  EXPECT_EQ(j["paths"], (Words{global_cfg.string(), (repo / ".jiv" / "config.toml").string()}));
  EXPECT_EQ(j["restart_needed"], true);
  std::vector<std::string> keys;
  // The keys are compared as a list because their order is part of the report's contract.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Words{"done", "skipped", "needs_human", "paths", "restart_needed"}));
  EXPECT_EQ(read_file(tree() / "fake" / "config-set.txt"), "agents.max_live 6 global\nbacklog.id_prefix myrepo2 local\n");
  EXPECT_TRUE(fs::exists(global_marker()));
  EXPECT_TRUE(fs::exists(project_marker(repo)));
}

TEST_F(SetupRun, TextReport) {
  // 3 equals the default, so the band step in the second run has nothing to write.
  set_band("capacity: live 0 budget max_live 3\n");
  write_file(repo / ".jiv" / "config.toml", "[backlog]\nid_prefix = \"own\"\n");
  // Lists without entries get no heading, so "done:" and "needs human" are absent, and without any
  // new wiring the restart line is absent too.
  auto r = run_setup({"--yes", "--scope", "project"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "skipped:\n"
            "  worktree-policy: left unset (harness-native default)\n"
            "  plans-dir: plans_dir stays at its default (.jiv/plans/)\n"
            "  review-bots: review.github_apps left empty (no bot reviews requested)\n"
            "  backlog-prefix: backlog.id_prefix is configured; setup never overwrites it\n"
            "markers: " + project_marker(repo).string() + "\n");
  // No --scope is given, and both ids belong to the global layer. The markers line names the path
  // even though an --only run leaves the file itself unwritten, as the last check shows.
  r = run_setup({"--yes", "--only", "harness-wiring,concurrency-band"});
  EXPECT_EQ(r.out,
            "done:\n  harness-wiring: claude: installed\n"
            "skipped:\n  harness-wiring: skipped (not on PATH): gemini\n  concurrency-band: agents.max_live already 3\n"
            "markers: " + global_marker().string() + "\n"
            "a restart of any running agent session picks up the new wiring.\n");
  EXPECT_FALSE(fs::exists(global_marker()));  // --only never writes a marker
}

TEST_F(SetupRun, StepOutcomes) {
  // One row: the single step to run, the change made to the fresh fixture, the report list
  // expected to hold exactly one entry, and that entry's text. An empty text selects the looser
  // gh-auth comparison below.
  struct Case {
    const char* only;
    std::function<void()> arrange;
    const char* list;
    std::string entry;
  };
  // The first three rows show that a status without the budget text, one without digits and a
  // program that cannot be started all end in the same skip. In the backlog rows a global file
  // that does not parse counts as configured, so setup leaves it alone.
  const Case cases[] = {
      {"concurrency-band", [&] { set_band("capacity: live 0\n"); }, "skipped",
       "concurrency-band: no machine sample yet; the daemon files the band question within five minutes"},
      {"concurrency-band", [&] { set_band("budget max_live \n"); }, "skipped",
       "concurrency-band: no machine sample yet; the daemon files the band question within five minutes"},
      {"concurrency-band", [&] { fs::remove(agents); }, "skipped",
       "concurrency-band: no machine sample yet; the daemon files the band question within five minutes"},
      // The global file's own value is not consulted: only the shipped default.
      {"concurrency-band", [&] { set_band("budget max_live 3"); write_file(global_cfg, "[agents]\nmax_live = 8\n"); },
       "skipped", "concurrency-band: agents.max_live already 3"},
      {"backlog-prefix", [&] { write_file(global_cfg, "[backlog]\nid_prefix = \"g\"\n"); }, "skipped",
       "backlog-prefix: backlog.id_prefix is configured; setup never overwrites it"},
      {"backlog-prefix", [&] { write_file(global_cfg, "not = [toml"); }, "skipped",
       "backlog-prefix: backlog.id_prefix is configured; setup never overwrites it"},
      {"gh-auth", [&] { ::setenv("FAKE_GH_UNAUTHENTICATED", "1", 1); }, "needs_human", ""},
      {"gh-auth", [&] { fs::remove(bin / "gh"); }, "needs_human",
       "gh-auth: run `gh auth login` - login opens a browser; gh itself is missing (No such file or directory)"},
      {"harness-wiring", [&] { fs::remove(self); }, "needs_human",
       "harness-wiring: cannot run the wiring verb (No such file or directory)"},
      {"cargo-toolchain", [] {}, "skipped", "cargo-toolchain: cargo 1.80.0 (abc 2024-07-01)"},
      {"cargo-toolchain", [&] { fs::remove(bin / "cargo"); }, "skipped",
       "cargo-toolchain: install rustup: " + std::string(kToolchainInstaller)},
      {"cargo-bin-on-path", [] {}, "skipped",
       "cargo-bin-on-path: add `export PATH=\"$HOME/.cargo/bin:$PATH\"` to your rc"},
  };
  // Makes the tree a contributor checkout; otherwise --only would refuse the cargo ids with exit
  // code 2. Once is enough, as `prepare` does not delete this file.
  write_file(repo / "crates" / "jiv" / "Cargo.toml", "[package]\n");
  for (const auto& c : cases) {
    prepare();
    c.arrange();
    const auto j = run_json({"--only", c.only});
    ::unsetenv("FAKE_GH_UNAUTHENTICATED");
    // This has to be an ASSERT: indexing a const JSON array past its end is undefined, so the test
    // must stop before the next line when the list is empty.
    ASSERT_EQ(j[c.list].size(), 1u) << c.only << " " << j.dump();
    const std::string got = j[c.list][0];
    // The text inside the closing parentheses is left open here, so only the fixed beginning and
    // the final bracket are compared.
    if (c.entry.empty())
      EXPECT_TRUE(got.starts_with("gh-auth: run `gh auth login` - login opens a browser; without it jiv stays "
                                  "local-only (no PR, no review, no merge) (") && got.ends_with(")"))
          << got;
    else
      EXPECT_EQ(got, c.entry) << c.only;
  }
}

TEST_F(SetupRun, WithoutTheFrontEndTheWriteNeedsAHumanAndNoMarkerIsWritten) {
  // Every `config set` now exits 1 with this message. Its trailing newline must not reach the
  // report entry.
  EnvScope knobs{{{"FAKE_JIV_PY_EXIT", "1"},
                  {"FAKE_JIV_PY_STDERR", "jiv: config needs the Python front end (jiv-py), which is not installed\n"}}};
  // `run_json` still demands exit code 0: a failed write is reported as work for a human, not as a
  // failure of the run. It adds no path, and neither marker may appear, or a later --once would
  // treat the setup as complete.
  const auto j = run_json({});
  EXPECT_EQ(j["needs_human"],
            (Words{"concurrency-band: `jiv config set agents.max_live` exited 1: jiv: config needs the Python front "
                   "end (jiv-py), which is not installed",
                   "backlog-prefix: `jiv config set backlog.id_prefix` exited 1: jiv: config needs the Python front "
                   "end (jiv-py), which is not installed"}));
  EXPECT_EQ(j["paths"], Words{});
  EXPECT_FALSE(fs::exists(global_marker()));
  EXPECT_FALSE(fs::exists(project_marker(repo)));
}

TEST_F(SetupRun, OutsideARepositoryOnlyTheGlobalStepsRun) {
  // Points the run at a directory without .git.
  EnvScope root("JIV_REPO_ROOT", (tree() / "plain").string());
  fs::create_directories(tree() / "plain");
  auto j = run_json({});
  // The dropped layers are announced by one entry that comes ahead of the step entries. The global
  // marker is still written, and nothing is created in the plain directory.
  EXPECT_EQ(j["skipped"][0], "project layer: not a git repo; the project and contributor steps need one");
  for (const auto& e : j["skipped"]) EXPECT_FALSE(std::string(e).starts_with("backlog-prefix")) << e;
  EXPECT_TRUE(fs::exists(global_marker()));
  EXPECT_FALSE(fs::exists(tree() / "plain" / ".jiv"));
  // A scope that never asked for the project layer gets no notice about it, so the accounts entry
  // stands alone.
  j = run_json({"--scope", "global", "--only", "accounts"});
  EXPECT_EQ(j["skipped"], Words{"accounts: review with `jiv config accounts`; login needs a browser"});
}

TEST_F(SetupRun, OnceHonoursTheScopesMarkersAndNamesTheGlobalOne) {
  // The message names the global marker whatever the scope, even below where only the project
  // marker exists.
  const std::string already = "setup: already done (" + global_marker().string() + ")\n";
  // The content is arbitrary: the marker's existence is what counts.
  write_file(project_marker(repo), "x");
  EXPECT_EQ(run_setup({"--once", "--scope", "project"}).out, already);
  auto r = run_setup({"--once", "--json", "--only", "accounts", "--scope", "global"});
  EXPECT_NE(r.out.find("\"accounts: review"), std::string::npos) << r.out;  // no global marker: it walks
  write_file(global_marker(), "x");
  EXPECT_EQ(run_setup({"--once", "--scope", "global"}).out, already);
  // The default scope covers both layers and both markers exist by now, so the run stops early. In
  // JSON the same message becomes the only skipped entry, without its newline.
  r = run_setup({"--once", "--json"});
  EXPECT_EQ(r.out, "{\"done\":[],\"skipped\":[\"" + already.substr(0, already.size() - 1) +
                       "\"],\"needs_human\":[],\"paths\":[],\"restart_needed\":false}\n");
  // With one of the two markers gone, the default scope has to walk the steps again.
  fs::remove(project_marker(repo));
  EXPECT_NE(run_setup({"--once", "--yes"}).out, already);
}

TEST_F(SetupRun, OptionErrorsExitTwoBeforeAnythingRuns) {
  // A bad value, a missing value, a trailing comma that leaves an empty id, and an unknown flag.
  // Each must fail with nothing on standard output.
  const Words cases[] = {{"--scope", "all"}, {"--only"}, {"--only", "gh-auth,"}, {"--frobnicate"}};
  for (const auto& args : cases) {
    auto r = run_setup(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("jiv config setup run: ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(tree() / "fake" / "config-set.txt"));
}

}  // namespace
}  // namespace jiv::setup_run
