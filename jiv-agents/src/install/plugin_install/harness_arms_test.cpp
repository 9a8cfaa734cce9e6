// The opencode and pi arms through the built jiv-agents, the prompt through a
// pseudo-terminal, and the loop install probe in process.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "install/opencode_install/internal/files.h"
#include "install/opencode_install/opencode_install.h"
#include "install/opencode_install/testing/opencode_home.h"
#include "install/plugin_install/harness_arms.h"
#include "install/plugin_install/testing/checkout.h"
#include "os/pty_child/pty_child.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {
namespace {

using jiv::testing::bin;
using jiv::testing::EnvScope;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using OcHome = jiv::opencode_install::testing::OpencodeHome;

// Runs plugin-install in a child whose working directory is tree()/work, so a config file placed
// there is the project's own. CI is unset so that the calling environment's value cannot reach the
// child.
jiv::testing::ProcResult arm(std::vector<std::string> words, const std::string& input = "",
                             std::optional<fs::path> stdin_file = std::nullopt) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "plugin-install"};
  argv.insert(argv.end(), words.begin(), words.end());
  jiv::testing::RunOptions o;
  o.env = {{"CI", std::nullopt}};
  fs::create_directories(tree() / "work");
  o.cwd = tree() / "work";
  o.input = input;
  o.stdin_file = stdin_file;
  o.timeout_ms = 120000;
  return jiv::testing::run(argv, o);
}

// Splits without a final empty piece: a newline at the end adds nothing, while an empty line in
// the middle is kept. With no newline left, the length npos - pos exceeds the rest and substr cuts
// it to fit; the break must come before pos = nl + 1, which would wrap to 0 and start over.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

const std::string kOmoReason =
    " (oh-my-openagent's mirror shadows jivane's own install; its jiv: commands load twice and its task tool collides)";
const std::string kStrangerReason = " (an unrelated npm package, not jivane; jivane loads as a local plugin file)";

// Three runs over one home, in an order that matters: the first two must leave the config byte for
// byte as it was, so that the third still finds the entry to disable.
TEST(OpencodeArm, InstallWithAFindingKeptWithoutATerminal) {
  OcHome home(tree());
  const fs::path cfg = home.config();
  const std::string config_text = "{\"plugin\": [\"oh-my-opencode@3\", \"mine\"]}";
  write_file(cfg / "opencode.json", config_text);
  auto r = arm({"opencode"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).at(0), (cfg / "opencode.json").string() + ": oh-my-opencode@3" + kOmoReason);
  EXPECT_EQ(lines_of(r.out).at(1), "kept: re-run `jiv config plugin install opencode --yes` to disable them");
  EXPECT_EQ(lines_of(r.out).at(2), "plugin install opencode: installed (jivane 1.3.0 -> " + cfg.string() + ")");
  EXPECT_EQ(read_file(cfg / "opencode.json"), config_text);
  EXPECT_TRUE(fs::is_regular_file(cfg / "plugins/jivane.js"));

  // Standard input from a file: no prompt either, and the entry stays.
  write_file(tree() / "answers.txt", "y\n");
  // The file holds a y, so an arm that read it as an answer would remove the entry.
  auto from_file = arm({"opencode"}, "", tree() / "answers.txt");
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_EQ(from_file.out.find("Disable these plugin entries?"), std::string::npos);
  EXPECT_NE(from_file.out.find("kept: re-run `jiv config plugin install opencode --yes` to disable them\n"), std::string::npos);
  EXPECT_EQ(read_file(cfg / "opencode.json"), config_text);

  // --yes disables the global entry and prints the undo line.
  auto yes = arm({"opencode", "--yes"});
  EXPECT_EQ(yes.exit_code, 0) << yes.err;
  // Only the entry and its comma go; the space after the comma stays, since the file is edited as
  // text and not written anew.
  EXPECT_EQ(read_file(cfg / "opencode.json"), "{\"plugin\": [ \"mine\"]}");
  auto undo = lines_of(yes.out);
  auto it = std::find_if(undo.begin(), undo.end(), [](const std::string& l) { return l.rfind("undo: cp '", 0) == 0; });
  ASSERT_NE(it, undo.end()) << yes.out;
  EXPECT_NE(yes.out.find("plugin install opencode: installed"), std::string::npos);
}

// --json takes precedence over --yes: the config must come out unchanged although both are given.
TEST(OpencodeArm, JsonWritesOnlyTheAnswerAndNeverEdits) {
  OcHome home(tree());
  const fs::path cfg = home.config();
  const std::string config_text = "{\"plugin\": [\"@x/jivane@1\"]}";
  write_file(cfg / "opencode.jsonc", config_text);
  // momus has a counterpart and turns up as jiv:verifier with its model m/1; own has none and is
  // listed as not carried.
  write_file(tree() / "home/.omo/omo.jsonc", "{\"[opencode]\": {\"agents\": {\"momus\": {\"model\": \"m/1\"}, \"own\": {\"model\": \"o/1\"}}}}");
  auto r = arm({"opencode", "--json", "--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto out = lines_of(r.out);
  // Standard output must be one parseable line, so the findings, hints and the suggested block are
  // expected on standard error.
  ASSERT_EQ(out.size(), 1u) << r.out;
  auto answer = json_text::parse(out[0]);
  ASSERT_TRUE(answer) << out[0];
  EXPECT_EQ((*answer)["action"], "install");
  // findings comes before action here, so the dump keeps the order of insertion and not the
  // alphabet; the comparison depends on that order.
  EXPECT_EQ((*answer)["plugin_array"].dump(),
            "{\"findings\":[{\"file\":\"" + (cfg / "opencode.jsonc").string() +
                "\",\"entry\":\"@x/jivane@1\",\"kind\":\"stranger spec\",\"project\":false}],\"action\":\"audit-only: "
                "--json never prompts and never edits\"}");
  std::vector<std::string> keys;
  for (auto k = answer->begin(); k != answer->end(); ++k) keys.push_back(k.key());
  EXPECT_EQ(keys.back(), "plugin_array");
  EXPECT_EQ(keys.front(), "action");
  EXPECT_NE(r.err.find("kept: --json never edits; re-run without --json to disable them\n"), std::string::npos);
  EXPECT_NE(r.err.find((cfg / "opencode.jsonc").string() + ": @x/jivane@1" + kStrangerReason), std::string::npos);
  EXPECT_NE(r.err.find("INFO opencode: " + (tree() / "home/.omo/omo.jsonc").string() + " keeps oh-my-openagent's settings"),
            std::string::npos);
  EXPECT_NE(r.err.find("suggested agent block (oh-my-openagent's model assignments, mapped onto jivane's agents; copy "
                       "into opencode.json if you want them):\n{\n  \"jiv:verifier\": {\n    \"model\": \"m/1\"\n  }\n}\n"
                       "not carried from oh-my-openagent (no jivane counterpart): own\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(cfg / "opencode.jsonc"), config_text);
}

// Exit code 3 stands for a partial install and 1 for one that failed outright. The command file
// kept for the user is what makes the first run partial: a finding alone left the exit code at 0
// in the install test above.
TEST(OpencodeArm, ProjectFindingsKeptUserFileAndFailure) {
  OcHome home(tree());
  const fs::path cfg = home.config();
  // --yes covers global config only. This file lies in the child's working directory, so its entry
  // is reported and stays.
  write_file(tree() / "work/opencode.json", "{\"plugin\": [\"jiv\"]}");
  write_file(cfg / "commands/jiv:ship.md", "the user's own command");
  auto r = arm({"opencode", "--yes"});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  auto out = lines_of(r.out);
  EXPECT_EQ(out.at(0), (tree() / "work/opencode.json").string() + ": jiv" + kStrangerReason);
  EXPECT_EQ(out.at(1), "project config entries are reported, never edited");
  EXPECT_EQ(out.at(2), "plugin install opencode: partial (jivane 1.3.0 -> " + cfg.string() + ")");
  EXPECT_EQ(out.at(3), "kept user file: commands/jiv:ship.md (jivane did not overwrite it)");
  EXPECT_EQ(read_file(tree() / "work/opencode.json"), "{\"plugin\": [\"jiv\"]}");
  // The after-install steps ran: the reclaim's receipt and the pointer at the live stage's place.
  EXPECT_TRUE(fs::exists(tree() / "state/reclaim")) << r.out;

  // The source root does not exist, so the install fails with its message on standard error.
  // Standard output stays empty although the project finding is still there.
  EnvScope none("JIV_REPO_ROOT", (tree() / "nowhere").string());
  auto failed = arm({"opencode"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err.rfind("plugin install opencode FAILED: opencode install: no jivane tree to install from", 0), 0u)
      << failed.err;
  EXPECT_EQ(failed.out, "");
}

// The order matters: the dry run must come first, while the config directory does not exist yet,
// so that its absence afterwards proves that nothing was written. The status calls then describe
// an empty place, and only the install near the end gives uninstall something to remove.
TEST(OpencodeArm, ReadOnlyModes) {
  OcHome home(tree());
  const fs::path cfg = home.config();
  auto dry = arm({"opencode", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_EQ(dry.out, "plugin array: clean; nothing to disable\n--dry-run: nothing written; re-run without --dry-run to apply\n");
  EXPECT_FALSE(fs::exists(cfg));

  auto installed = arm({"opencode", "--installed"});
  EXPECT_EQ(installed.out, "opencode install: \"absent\"\n");
  auto installed_json = arm({"opencode", "--installed", "--json"});
  EXPECT_EQ(installed_json.out,
            "{\"action\":\"installed\",\"status\":\"absent\",\"config_dir\":\"" + cfg.string() + "\",\"bridge_present\":false}\n");
  auto status = arm({"opencode", "--status"});
  EXPECT_EQ(status.exit_code, 0);
  EXPECT_EQ(status.out,
            "INFO opencode: jivane is not installed; run jiv config plugin install opencode\n"
            "INFO opencode: could not read opencode's catalogs; install state is from the manifest only\n");
  auto status_json = arm({"opencode", "--status", "--json"});
  auto parsed = json_text::parse(status_json.out);
  ASSERT_TRUE(parsed) << status_json.out;
  EXPECT_EQ((*parsed)["action"], "status");

  // Uninstall wins over status.
  auto none = arm({"opencode", "--status", "--uninstall"});
  // With nothing installed, a status call exits 0 and an uninstall exits 1, so the code alone
  // shows which of the two flags was obeyed.
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "plugin uninstall opencode FAILED: opencode uninstall: no manifest at " +
                          opencode_install::manifest_path(cfg).string() +
                          "; jivane installed nothing there, so nothing is removed\n");
  ASSERT_EQ(arm({"opencode"}).exit_code, 0);
  // The edit makes the file differ from what was installed, so uninstall takes it for the user's
  // and leaves it. The count of 8 covers the removed files only, and follows from what the test
  // home supplies.
  write_file(cfg / "agents/jiv.md", "edited");
  auto removed = arm({"opencode", "--uninstall", "--status"});
  EXPECT_EQ(removed.exit_code, 3);
  EXPECT_EQ(removed.out, "plugin uninstall opencode: partial (8 file(s) removed from " + cfg.string() +
                             ")\nkept user file: agents/jiv.md (its bytes changed since the install; remove it by hand "
                             "if it is yours to remove)\n");
}

// Runs the install on a pseudo-terminal, answers its prompt with `answer`, and returns what the terminal showed.
std::string through_terminal(const std::string& answer) {
  auto pair = pty_child::open_pair(24, 200);
  // ASSERT_TRUE returns no value and so cannot be used in a function with a result; each failure
  // is recorded with EXPECT_TRUE and followed by an early return.
  EXPECT_TRUE(pair);
  if (!pair) return "";
  pty_child::Command cmd;
  cmd.program = bin("jiv-agents").string();
  cmd.args = {"plugin-install", "opencode"};
  cmd.cwd = tree() / "work";
  pid_t pid;
  {
    std::lock_guard lock(pty_child::fork_lock());
    auto started = pty_child::spawn(cmd, pair->slave);
    EXPECT_TRUE(started);
    if (!started) return "";
    pid = *started;
  }
  ::close(pair->slave);
  // The parent's copy of the slave is closed by now. While it stayed open, the end of the child
  // would not show on the master, and the loop would run until its deadline.
  std::string shown;
  bool answered = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{pair->master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(pair->master, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
    // The prompt may arrive split over two reads, so the search runs over all text so far. It then
    // stays found, and the flag keeps the answer from being sent twice.
    if (!answered && shown.find("[Y/n] ") != std::string::npos) {
      const std::string line = answer + "\n";
      EXPECT_EQ(::write(pair->master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      answered = true;
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(pair->master);
  EXPECT_TRUE(answered) << shown;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << shown;
  return shown;
}

TEST(OpencodeArm, PromptAnswersOnATerminal) {
  OcHome home(tree());
  struct Case {
    std::string answer;
    bool disables;
  };
  // The empty answer sends a bare newline and takes the prompt's capital Y as the default.
  const Case cases[] = {{"No", false}, {"yes", true}, {"y", true}, {"", true}};
  int n = 0;
  for (const auto& c : cases) {
    // A file of its own per answer: backups made within one second never meet.
    const fs::path file = tree() / ("explicit-" + std::to_string(n++) + ".json");
    EnvScope explicit_file("OPENCODE_CONFIG", file.string());
    write_file(file, "{\"plugin\": [\"oh-my-openagent\"]}");
    const std::string shown = through_terminal(c.answer);
    // The terminal turns each newline into a carriage return and newline, and the leading pair
    // shows that the prompt starts on a line of its own.
    EXPECT_NE(shown.find("\r\nDisable these plugin entries? [Y/n] "), std::string::npos) << shown;
    EXPECT_EQ(read_file(file), c.disables ? "{\"plugin\": []}" : "{\"plugin\": [\"oh-my-openagent\"]}") << c.answer;
    EXPECT_EQ(shown.find("kept: re-run") != std::string::npos, !c.disables) << shown;
    EXPECT_EQ(shown.find("undo: cp '") != std::string::npos, c.disables) << shown;
  }
}

// Forty extra files of 4096 bytes lengthen each install, so that the two are likely to overlap.
// The first round installs into an empty place, the later two over an existing install. Either
// process may win a file, but the file must be whole and match the manifest that was left.
TEST(OpencodeArm, TwoInstallsAtOnceLeaveWholeFiles) {
  OcHome home(tree());
  for (int i = 0; i < 40; ++i) write_file(home.src() / ("skills/plan/refs/f" + std::to_string(i) + ".md"), std::string(4096, 'a' + i % 26));
  for (int round = 0; round < 3; ++round) {
    jiv::testing::ProcResult r1, r2;
    std::thread t([&] { r1 = arm({"opencode"}); });
    r2 = arm({"opencode"});
    t.join();
    EXPECT_EQ(r1.exit_code, 0) << r1.err;
    EXPECT_EQ(r2.exit_code, 0) << r2.err;
    auto m = opencode_install::read_manifest(home.config());
    ASSERT_TRUE(m);
    size_t files = 0;
    // The check runs both ways: each file on disk must be in the manifest with its digest, and
    // equal counts then mean that the manifest names no file that is missing. A leftover temporary
    // would fail it as well, having no entry.
    for (const auto& p : jiv::testing::files_under(home.config())) {
      ++files;
      const std::string key = p.lexically_relative(home.config()).string();
      ASSERT_TRUE(m->files.contains(key)) << key;
      EXPECT_EQ(m->files.at(key), opencode_install::internal::digest_hex(read_file(p))) << key;
    }
    EXPECT_EQ(files, m->files.size());
  }
}

TEST(PiArm, InstallStatusAndRefusals) {
  const fs::path agent = tree() / "pi-agent";
  // JIV_REPO_ROOT is the plugin root here; the two other root variables are unset so that a
  // caller's value cannot take its place.
  EnvScope env({{"PI_CODING_AGENT_DIR", agent.string()},
                {"HOME", (tree() / "home").string()},
                {"JIV_REPO_ROOT", (tree() / "plugin").string()},
                {"CLAUDE_PLUGIN_ROOT", std::nullopt},
                {"CODEX_PLUGIN_ROOT", std::nullopt}});
  const fs::path dest = agent / "extensions/jivane.ts";
  const std::string tail = " (agent dir from env, skills: unresolved: " + (tree() / "plugin").string() + " names no skills dir)";
  auto missing = arm({"pi", "--yes"});
  // Exit code 2 marks a wrong call, 1 a copy that could not be made.
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "plugin install pi: --extension-src <path> is required (or pass --status)\n");
  auto not_file = arm({"pi", "--extension-src", tree().string()});
  EXPECT_EQ(not_file.exit_code, 1);
  EXPECT_EQ(not_file.err, "plugin install pi: extension source " + tree().string() + " is not a file\n");
  EXPECT_EQ(arm({"pi", "--status"}).out, "pi extension absent: " + dest.string() + tail + "\n");

  const fs::path src = tree() / "jivane.ts";
  write_file(src, "export default 1;\n");
  ::chmod(src.c_str(), 0640);
  // The source has mode 0640, unlike what a new file usually gets, so the mode check below shows
  // that the copy carries it over.
  auto put = arm({"pi", "--extension-src", src.string()});
  EXPECT_EQ(put.exit_code, 0) << put.err;
  EXPECT_EQ(put.out, "pi extension installed: " + dest.string() + tail + "\n");
  EXPECT_EQ(read_file(dest), "export default 1;\n");
  EXPECT_EQ(jiv::testing::mode_of(dest), 0640u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(agent / "extensions")) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  write_file(src, "export default 2;\n");
  // Without a source the status asks only whether the file exists, so the outdated copy still
  // counts as installed. Given the source, it compares contents, and a stale copy is reported as
  // absent.
  EXPECT_EQ(arm({"pi", "--status"}).out, "pi extension installed: " + dest.string() + tail + "\n");
  EXPECT_EQ(arm({"pi", "--status", "--extension-src", src.string()}).out, "pi extension absent: " + dest.string() + tail + "\n");
  fs::create_directories(tree() / "plugin/skills");
  auto json = arm({"pi", "--status", "--json"});
  EXPECT_EQ(json.out, "{\"installed\":true,\"cli\":\"pi\",\"label\":\"pi\",\"status\":\"installed\",\"note\":\"extension -> " +
                          dest.string() + " (agent dir from env, skills: " + (tree() / "plugin").string() +
                          "/skills)\",\"dest\":\"" + dest.string() + "\",\"agent_dir_source\":\"env\",\"skills\":\"" +
                          (tree() / "plugin").string() + "/skills\"}\n");

  // A blank agent directory variable is the default place; no plugin root is unresolved.
  EnvScope blank({{"PI_CODING_AGENT_DIR", "  "}, {"JIV_REPO_ROOT", std::nullopt}, {"JIV_HOME", (tree() / "jh").string()}});
  // HOME still comes from the outer scope and gives the default path. JIV_HOME names a directory
  // that the test leaves empty, so no pointer to a plugin root is found.
  EXPECT_EQ(arm({"pi", "--status"}).out, "pi extension absent: " + (tree() / "home/.pi/agent/extensions/jivane.ts").string() +
                                             " (agent dir from default, skills: unresolved: no plugin-root pointer)\n");
}

TEST(PiArm, AFailedRenameLeavesTheOldFileAndNoTemporary) {
  const fs::path agent = tree() / "pi-agent2";
  EnvScope env("PI_CODING_AGENT_DIR", agent.string());
  // A directory at the destination: the rename over it fails.
  fs::create_directories(agent / "extensions/jivane.ts/inside");
  write_file(tree() / "src.ts", "x");
  auto r = arm({"pi", "--extension-src", (tree() / "src.ts").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("plugin install pi: cannot finalize " + (agent / "extensions/jivane.ts").string() + ": ", 0), 0u) << r.err;
  // Listing by name shows both halves at once: the old entry is there, and the temporary copy was
  // removed after the failed rename.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(agent / "extensions")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"jivane.ts"});
  EXPECT_TRUE(fs::is_directory(agent / "extensions/jivane.ts/inside"));
}

TEST(LoopInstallProbe, PiAndTheNamesItKnows) {
  const fs::path agent = tree() / "pi-agent3";
  EnvScope env("PI_CODING_AGENT_DIR", agent.string());
  const fs::path ext = agent / "extensions/jivane.ts";
  // Names match by case, so Pi and OPENCODE are as unknown as an empty name.
  for (const char* name : {"Pi", "claude", "OPENCODE", ""})
    EXPECT_EQ(loop_install_probe(name, std::nullopt).kind, LoopInstall::Kind::NotApplicable) << name;
  auto absent = loop_install_probe("pi", std::nullopt);
  EXPECT_EQ(absent.kind, LoopInstall::Kind::Problem);
  EXPECT_EQ(absent.problem, "pi extension " + ext.string() + " is absent or stale");
  write_file(ext, "abc");
  // Present and no source: current without reading (an unreadable file still passes).
  ::chmod(ext.c_str(), 0);
  EXPECT_EQ(loop_install_probe("pi", std::nullopt).kind, LoopInstall::Kind::Current);
  ::chmod(ext.c_str(), 0644);
  // abd has the length of abc, so a comparison by size would miss the difference.
  write_file(tree() / "src.ts", "abd");
  EXPECT_EQ(loop_install_probe("pi", tree() / "src.ts").problem, absent.problem);
  write_file(tree() / "src.ts", "abc");
  EXPECT_EQ(loop_install_probe("pi", tree() / "src.ts").kind, LoopInstall::Kind::Current);
  EXPECT_EQ(loop_install_probe("pi", tree() / "missing.ts").kind, LoopInstall::Kind::Problem);
}

// From the changed source version on, each fault is laid over earlier ones, so the reason shown
// tells which ranks higher: a changed contract hides the version difference, missing files hide it
// too, and a missing binary hides the missing files.
TEST(LoopInstallProbe, OpencodeReasons) {
  OcHome home(tree());
  const std::string prefix = "opencode install status reads ";
  EXPECT_EQ(loop_install_probe("opencode", std::nullopt).problem,
            prefix + "absent: no jivane extension is installed; installed unknown vs source unknown");
  ASSERT_TRUE(opencode_install::install(tree()));
  EXPECT_EQ(loop_install_probe("opencode", std::nullopt).kind, LoopInstall::Kind::Current);
  write_file(home.src() / ".claude-plugin/plugin.json", "{\"version\": \"1.4.0\"}");
  EXPECT_EQ(loop_install_probe("opencode", std::nullopt).problem,
            prefix + "stale: the installed extension differs from source; installed 1.3.0 vs source 1.4.0");
  {
    EnvScope v2("FAKE_OPENCODE_VERSION", "2.0.0");
    EXPECT_EQ(loop_install_probe("opencode", std::nullopt).problem,
              prefix + "stale: the opencode contract changed since install; installed 1.3.0 vs source 1.4.0");
  }
  fs::remove(home.config() / "agents/jiv.md");
  EXPECT_EQ(loop_install_probe("opencode", std::nullopt).problem,
            prefix + "partial: installed extension files are missing; installed 1.3.0 vs source 1.4.0");
  EnvScope gone("JIV_OPENCODE_BIN", (tree() / "no-opencode").string());
  EXPECT_EQ(loop_install_probe("opencode", std::nullopt).problem,
            prefix + "partial: the opencode binary was not found; set JIV_OPENCODE_BIN or install it at "
                     "~/.opencode/bin/opencode; installed 1.3.0 vs source 1.4.0");
}

TEST(LoopInstallProbe, ZcodeAndGrok) {
  EnvScope env({{"HOME", (tree() / "zhome").string()},
                {"JIV_RECLAIM_STATE_ROOT", (tree() / "state").string()},
                {"GROK_HOME", (tree() / "grok").string()},
                {"PATH", jiv::testing::fake_bin("grok").parent_path().string() + ":/usr/bin:/bin"},
                {"JIV_FAKE_DIR", (tree() / "fake").string()}});
  fs::create_directories(tree() / "outside");
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before the checks.
  const fs::path was = fs::current_path();
  fs::current_path(tree() / "outside");
  auto outside = loop_install_probe("zcode", std::nullopt);
  fs::current_path(was);
  EXPECT_EQ(outside.kind, LoopInstall::Kind::Problem);
  EXPECT_EQ(outside.problem.rfind("git exited 128: fatal: not a git repository", 0), 0u) << outside.problem;
  // No stage was built, so the repository is looked up before the stage is written.
  EXPECT_FALSE(fs::exists(tree() / "state/plugin-stage"));

  const fs::path src = tree() / "zsrc";
  testing::make_checkout(src, {{".claude-plugin/plugin.json", "{}"}});
  const fs::path config = tree() / "zhome/.zcode/cli/config.json";
  const std::string live = (tree() / "state/plugin-stage/jiv").string();
  struct Case {
    std::optional<std::string> text;  // none: no file
    std::optional<std::string> problem;
  };
  // The entry is compared as text: the trailing slash in the second case makes it a different
  // string. The number 3 in the third is skipped and does no harm. The case without a file must
  // come first, since a written config stays for the next.
  const Case cases[] = {
      {std::nullopt, "zcode config " + config.string() + " is absent; run jiv config plugin install zcode"},
      {"{\"plugins\": {\"dirs\": [\"" + live + "/\"]}}",
       "zcode config " + config.string() + " does not list the current stage dir; run jiv config plugin install zcode"},
      {"{\"plugins\": {\"dirs\": [3, \"" + live + "\"]}}", std::nullopt},
  };
  fs::current_path(src);
  for (const auto& c : cases) {
    if (c.text) write_file(config, *c.text);
    auto got = loop_install_probe("zcode", std::nullopt);
    EXPECT_EQ(got.kind, c.problem ? LoopInstall::Kind::Problem : LoopInstall::Kind::Current);
    EXPECT_EQ(got.problem, c.problem.value_or(""));
  }
  write_file(config, "{");
  auto broken = loop_install_probe("zcode", std::nullopt);
  fs::current_path(was);
  EXPECT_EQ(broken.problem.rfind(config.string() + " does not parse: ", 0), 0u) << broken.problem;
  // No install ran in this test, so the stage was built by the probe itself.
  EXPECT_TRUE(fs::is_regular_file(live + "/.claude-plugin/plugin.json"));

  write_file(tree() / "fake/answers/grok-inspect", "{\"plugins\": []}");
  auto grok = loop_install_probe("grok", std::nullopt);
  EXPECT_EQ(grok.kind, LoopInstall::Kind::Problem);
  EXPECT_EQ(grok.problem, "absent: no enabled jiv plugin with hooks");
  // The test creates nothing at this path: the probe goes by grok's answer and the place it names,
  // not by a look at the disk.
  write_file(tree() / "fake/answers/grok-inspect",
             "{\"plugins\": [{\"name\": \"jiv\", \"enabled\": true, \"provides\": {\"hooks\": true}, \"path\": \"" +
                 (tree() / "grok/plugins/jiv").string() + "\"}]}");
  EXPECT_EQ(loop_install_probe("grok", std::nullopt).kind, LoopInstall::Kind::Current);
}

}  // namespace
}  // namespace jiv::plugin_install
