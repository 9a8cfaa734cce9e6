/*
 * Checks the verdict verb at three depths: classify and its helpers on hand-made probes, the whole
 * verb in this process over shell scripts posing as the installed programs, and the built binary
 * run as a child process. The scripts live in a bin directory under the test's tree, and a test
 * writes them before it runs the verb, since the verb executes what it finds there. Verdicts are
 * read back from the printed JSON, so the key names and the exact wording of details and lines are
 * pinned here as well. The git tests build a real two-commit checkout and log the calls made to
 * git.
 */
#include "install/component_update/component_update.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::component_update {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using testing::EnvScope;

// One run of the verb. doc stays null unless the run printed a JSON answer, so check code before
// reading from it.
struct VerbRun {
  int code = -1;
  std::string out;
  std::string err;
  Json doc;
};

// Runs the verb in this process with string streams in place of the standard ones, so a test can
// compare both outputs exactly and change the environment or the time-out for the call.
VerbRun verdict_run(const std::vector<std::string>& words,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  std::ostringstream out, err;
  VerbRun r;
  r.code = run_component_verdict(words, out, err, timeout);
  r.out = out.str();
  r.err = err.str();
  // Help also exits with 0 but prints plain text, which the JSON parser would reject with an
  // exception.
  if (r.code == 0 && !r.out.empty() && r.out.find("usage:") != 0) r.doc = Json::parse(r.out);
  return r;
}

fs::path cv_bindir() { return testing::tree() / "bin"; }

// Writes a shell script under the name of an installed program. The execute bits matter: the verb
// starts the file itself, and a script it cannot start would give a probe error instead of the
// revision under test.
void cv_program(const std::string& name, const std::string& body) {
  const fs::path p = cv_bindir() / name;
  testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}

// The script ignores its arguments and prints one JSON object. For jiv-agents and aaa that is
// {"crates_rev": "aaa"}. extra is pasted in before the closing brace, so it has to start with a
// comma, and neither text may hold a single quote, which would end the shell string.
void cv_reporting(const std::string& name, const std::string& rev, const std::string& extra = "") {
  cv_program(name, "echo '{\"crates_rev\": \"" + rev + "\"" + extra + "}'");
}

// The result refers into doc, so it must not be used once that document is replaced, as happens
// when a test assigns a new run to the same variable. A name that is not there gives a shared null
// value, which is static so that the reference stays valid.
const Json& component(const Json& doc, const std::string& name) {
  for (const auto& c : doc["components"])
    if (c["component"] == name) return c;
  static const Json none;
  return none;
}

// Spelled out again instead of shared with the code under test, so that a changed usage text fails
// here until both copies agree.
const std::string kUsageText =
    "usage: jiv-agents component-verdict --bindir <dir> --expected <rev>\n"
    "[--attempted] [--include-mux] [--agents-dir <dir>] [--mux-dir <dir>]\n"
    "[--python-expected <rev>] [--python-rev <rev|->] [--python-evidence <text>]\n";

TEST(ComponentVerdictVerb, UsageAndItsErrors) {
  struct Case {
    std::vector<std::string> words;
    int code;
    std::string out;
    std::string err;
  };
  // The rows also fix the order of the checks. With no words at all the complaint is about
  // --bindir, because it is checked before --expected. An unknown flag or a value that is lacking
  // ends the parse at once, so --expected r --python-error complains about the value and not about
  // the absent --bindir.
  const Case cases[] = {
      {{"--help"}, 0, kUsageText, ""},
      {{"--bogus", "-h"}, 0, kUsageText, ""},
      // A value that happens to be -h is still help, before anything is checked.
      {{"--bindir", "-h"}, 0, kUsageText, ""},
      {{}, 2, "", "jiv-agents component-verdict: --bindir is required\n"},
      {{"--expected", "abc"}, 2, "", "jiv-agents component-verdict: --bindir is required\n"},
      {{"--bindir", "", "--expected", "abc"}, 2, "", "jiv-agents component-verdict: --bindir is required\n"},
      {{"--bindir", "/b"}, 2, "", "jiv-agents component-verdict: --expected is required\n"},
      {{"--bindir", "/b", "--expected", ""}, 2, "", "jiv-agents component-verdict: --expected is required\n"},
      {{"--bindir", "/b", "--expected", "r", "extra"}, 2, "", "jiv-agents component-verdict: unknown flag: extra\n"},
      {{"--bindir=/b"}, 2, "", "jiv-agents component-verdict: unknown flag: --bindir=/b\n"},
      {{"--bindir", "/b", "--expected"}, 2, "", "jiv-agents component-verdict: --expected needs a value\n"},
      {{"--expected", "r", "--python-error"}, 2, "", "jiv-agents component-verdict: --python-error needs a value\n"},
  };
  for (const auto& c : cases) {
    const auto r = verdict_run(c.words);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
  }
}

// Here --bindir swallows the word --attempted, so the directory gets that odd name and the
// attempted flag stays false. Of the two --expected values, one and two, the later is kept.
TEST(ComponentVerdictVerb, ValueFlagsTakeTheNextWordAndTheLastOneWins) {
  const auto p = parse_args(std::vector<std::string>{"--expected", "one", "--bindir", "--attempted", "--expected",
                                                     "two", "--python-rev", "-", "--include-mux"});
  ASSERT_TRUE(p.args) << p.error;
  EXPECT_EQ(p.args->bindir, "--attempted");
  EXPECT_EQ(p.args->expected, "two");
  EXPECT_FALSE(p.args->attempted);
  EXPECT_TRUE(p.args->include_mux);
  EXPECT_FALSE(p.args->python_rev) << "\"-\" is no revision";
}

// The status table: (executable, observed, attempted, descendant, repaired)
// against (status, detail, line).
TEST(ComponentVerdictClassify, StatusTable) {
  // The request below names no agents directory, so the command has no --source part. It is
  // expected in each row, fresh ones included.
  const std::string repair = "jiv doctor update --rust";
  struct Case {
    bool executable;
    std::optional<std::string> observed;
    bool attempted;
    bool descendant;
    std::optional<std::string> repaired;
    Status status;
    std::optional<std::string> detail;
    std::optional<std::string> line;
  };
  const std::string newer = "deployed rev bbb is a newer descendant of the expected rev; accepted as newer";
  // A line is expected for a component that is not current or whose file was repaired; a plain
  // fresh, updated or accepted-as-newer row has none. Where a repaired file is also a newer
  // descendant, both notes appear in detail, the repair first, joined by a semicolon.
  const Case cases[] = {
      {false, std::nullopt, false, false, std::nullopt, Status::missing, std::nullopt,
       "component jiv-agents: missing (no revision reported, expected aaa); repair: " + repair},
      {false, std::nullopt, true, false, std::nullopt, Status::failed, "deploy attempted but no executable landed",
       "component jiv-agents: failed (no revision reported, expected aaa); deploy attempted but no executable "
       "landed; repair: " +
           repair},
      {true, "aaa", false, false, std::nullopt, Status::fresh, std::nullopt, std::nullopt},
      {true, "aaa", true, false, std::nullopt, Status::updated, std::nullopt, std::nullopt},
      {true, "bbb", false, true, std::nullopt, Status::fresh, newer, std::nullopt},
      {true, "bbb", true, true, std::nullopt, Status::updated, newer, std::nullopt},
      {true, "bbb", false, false, std::nullopt, Status::stale, std::nullopt,
       "component jiv-agents: stale (rev bbb, expected aaa); repair: " + repair},
      {true, "bbb", true, false, std::nullopt, Status::failed,
       "deployed revision still differs from source after the refresh",
       "component jiv-agents: failed (rev bbb, expected aaa); deployed revision still differs from source after "
       "the refresh; repair: " +
           repair},
      {true, "aaa", false, false, "signal(9)", Status::fresh, "path repaired after signal(9)",
       "component jiv-agents: fresh (rev aaa, expected aaa); path repaired after signal(9); repair: " + repair},
      {true, "bbb", true, true, "exit(137)", Status::updated, "path repaired after exit(137); " + newer,
       "component jiv-agents: updated (rev bbb, expected aaa); path repaired after exit(137); " + newer +
           "; repair: " + repair},
      {true, "bbb", false, false, "spawn_failed", Status::stale, "path repaired after spawn_failed",
       "component jiv-agents: stale (rev bbb, expected aaa); path repaired after spawn_failed; repair: " + repair},
  };
  const VerdictRequest req{"aaa", {}, std::nullopt, std::nullopt};
  for (const auto& c : cases) {
    ComponentProbe p;
    p.component = "jiv-agents";
    if (c.executable) p.executable = "/b/jiv-agents";
    p.observed = c.observed;
    p.attempted = c.attempted;
    p.newer_descendant = c.descendant;
    p.repaired_after = c.repaired;
    const auto v = classify(p, req);
    // Names the row in a failure message: the fourth-last row style reads like "bbb attempted
    // descendant", with a dash where no revision was observed.
    const std::string what = c.observed.value_or("-") + (c.attempted ? " attempted" : "") +
                             (c.descendant ? " descendant" : "") + " " + c.repaired.value_or("");
    EXPECT_EQ(status_word(v.status), status_word(c.status)) << what;
    EXPECT_EQ(v.detail, c.detail) << what;
    EXPECT_EQ(v.line, c.line) << what;
    EXPECT_EQ(v.repair, repair) << what;
    // For line the key itself has to be absent, whereas the other optional fields are written as
    // null.
    EXPECT_EQ(v.to_json().contains("line"), c.line.has_value()) << what;
  }
}

// Takes one probe and removes its reasons one at a time. The observed revision equals the expected
// one from the start, so a comparison made too early would report fresh. With both reasons set the
// error decides, then the evidence, and only without either is the revision compared.
TEST(ComponentVerdictClassify, ErrorAndEvidenceComeFirstAndCarryNoRepair) {
  const VerdictRequest req{"aaa", {}, "/src/agents", std::nullopt};
  ComponentProbe p;
  p.component = "python-tool";
  p.executable = "<unresolved python>";
  p.observed = "aaa";
  p.probe_error = "import failed";
  p.evidence = "old wheel";
  auto v = classify(p, req);
  EXPECT_EQ(v.status, Status::unknown);
  EXPECT_EQ(v.detail, "import failed");
  EXPECT_FALSE(v.repair);
  EXPECT_EQ(v.line, "component python-tool: unknown (rev aaa, expected aaa); import failed");
  p.probe_error.reset();
  v = classify(p, req);
  EXPECT_EQ(v.status, Status::stale);
  EXPECT_EQ(v.detail, "old wheel");
  EXPECT_FALSE(v.repair);
  p.evidence.reset();
  // The request still expects aaa, which is what was observed, but the probe's own expectation
  // replaces it. Comparing aaa with ccc gives stale, and this time with a repair.
  p.expected_override = "ccc";
  v = classify(p, req);
  EXPECT_EQ(v.status, Status::stale);
  EXPECT_EQ(v.expected_rev, "ccc");
  EXPECT_EQ(v.repair, "jiv doctor update");
}

TEST(ComponentVerdictClassify, RepairNamesTheCheckoutQuoted) {
  struct Case {
    std::string component;
    std::optional<std::string> agents_dir;
    std::optional<std::string> mux_dir;
    std::optional<std::string> repair;
  };
  // The first row gives only the mux directory and the fifth only the agents directory, each to a
  // component that must not use it, so a mix-up of the two would show as an unwanted --source. A
  // quote inside a path is written by closing the string, adding an escaped quote and opening it
  // again.
  const Case cases[] = {
      {"jiv-agents", std::nullopt, "/m", "jiv doctor update --rust"},
      {"jiv-agents-daemon", "/src/crates/jiv-agents", std::nullopt,
       "jiv doctor update --rust --source /src/crates/jiv-agents"},
      {"jiv-agents-worker", "/my src/agents", std::nullopt, "jiv doctor update --rust --source '/my src/agents'"},
      {"jiv-agents", "/it's/here", std::nullopt, "jiv doctor update --rust --source '/it'\\''s/here'"},
      {"jiv", "/a", std::nullopt, "jiv doctor update --rust"},
      {"jiv", std::nullopt, "/src/crates/jiv", "jiv doctor update --rust --source /src/crates/jiv"},
      {"python-tool", "/a", "/m", "jiv doctor update"},
      {"something-else", "/a", "/m", std::nullopt},
  };
  for (const auto& c : cases) {
    ComponentProbe p;
    p.component = c.component;
    p.executable = "/b/x";
    p.observed = "aaa";
    EXPECT_EQ(classify(p, {"aaa", {}, c.agents_dir, c.mux_dir}).repair, c.repair) << c.component;
  }
}

TEST(ComponentVerdictClassify, ShellQuote) {
  // The tilde and the dollar sign are quoted because a shell would expand them. The equals sign is
  // quoted merely for being outside the plain set, which errs towards quoting.
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/local/src-1.2_x", "/usr/local/src-1.2_x"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"a=b", "'a=b'"},
      {"~/x", "'~/x'"},
      {"$HOME", "'$HOME'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
}

TEST(ComponentVerdictReport, ConvergedNeedsAVerdictAndEveryOneCurrent) {
  VerdictReport none;
  EXPECT_FALSE(none.converged());
  EXPECT_EQ(none.to_json().dump(), R"({"converged":false,"components":[]})");
  // The values follow the order in which the struct declares its members, so a member added in the
  // middle shifts them. Built by hand, the verdict has not been through classify, and its line is
  // left empty.
  ComponentVerdict fresh{"a", Status::fresh, "r", "r", "/b/a", "fix", std::nullopt, std::nullopt};
  ComponentVerdict updated = fresh;
  updated.status = Status::updated;
  EXPECT_TRUE((VerdictReport{{fresh, updated}}).converged());
  // Each remaining status is paired with a fresh verdict, so a single component that is not
  // current is enough to spoil the result.
  for (Status s : {Status::stale, Status::missing, Status::failed, Status::unknown}) {
    ComponentVerdict other = fresh;
    other.status = s;
    EXPECT_FALSE((VerdictReport{{fresh, other}}).converged()) << status_word(s);
  }
  // Keys in their order; a fresh component has its repair and no line.
  EXPECT_EQ(fresh.to_json().dump(),
            R"({"component":"a","status":"fresh","expected_rev":"r","observed_rev":"r","executable":"/b/a",)"
            R"("repair":"fix","detail":null})");
}

// Programs that are not installed still make a successful run: the exit code is 0 and converged is
// false. Without --attempted an absent program is missing; with it the status would be failed.
TEST(ComponentVerdictVerb, AnEmptyBinDirectoryGivesThreeMissingVerdicts) {
  fs::create_directories(cv_bindir());
  const auto r = verdict_run({"--bindir", cv_bindir().string(), "--expected", "abc"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.back(), '\n');
  // The first newline is also the last character, so a caller can read the whole answer as one
  // line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  EXPECT_FALSE(r.doc["converged"].get<bool>());
  std::vector<std::string> names;
  for (const auto& c : r.doc["components"]) {
    names.push_back(c["component"]);
    EXPECT_EQ(c["status"], "missing");
    EXPECT_TRUE(c["executable"].is_null());
    EXPECT_TRUE(c["detail"].is_null());
  }
  // Comparing the whole vector pins the order of the components as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"}));
}

TEST(ComponentVerdictVerb, ProgramsAndThePythonToolEndToEnd) {
  cv_reporting("jiv-agents", "aaa");
  cv_reporting("jiv-agents-daemon", "old");
  // This program starts but reports nothing, which is a probe error. It ends as unknown without a
  // repair, not as stale.
  cv_program("jiv-agents-worker", "exit 1");
  // The script path reported by jiv becomes the executable of the Python tool, which is why the
  // first run needs --include-mux.
  cv_reporting("jiv", "aaa", ", \"python_script\": \"/opt/jiv/bin/jiv.py\"");
  const std::string bin = cv_bindir().string();
  // The Python tool is held to its own revision: pyrev would be stale against aaa, but
  // --python-expected makes it fresh.
  auto r = verdict_run(
      {"--bindir", bin, "--expected", "aaa", "--include-mux", "--python-rev", "pyrev", "--python-expected", "pyrev"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(component(r.doc, "jiv-agents")["status"], "fresh");
  EXPECT_EQ(component(r.doc, "jiv-agents")["executable"], bin + "/jiv-agents");
  EXPECT_FALSE(component(r.doc, "jiv-agents").contains("line"));
  EXPECT_EQ(component(r.doc, "jiv-agents-daemon")["status"], "stale");
  EXPECT_EQ(component(r.doc, "jiv-agents-daemon")["line"],
            "component jiv-agents-daemon: stale (rev old, expected aaa); repair: jiv doctor update --rust");
  const auto& worker = component(r.doc, "jiv-agents-worker");
  EXPECT_EQ(worker["status"], "unknown");
  EXPECT_EQ(worker["detail"], "exited 1 on `version --json`");
  EXPECT_TRUE(worker["repair"].is_null());
  EXPECT_EQ(component(r.doc, "jiv")["status"], "fresh");
  const auto& py = component(r.doc, "python-tool");
  EXPECT_EQ(py["executable"], "/opt/jiv/bin/jiv.py");
  EXPECT_EQ(py["status"], "fresh");
  EXPECT_EQ(py["expected_rev"], "pyrev");
  // Three agent programs, jiv and the Python tool make five.
  EXPECT_EQ(r.doc["components"].size(), 5u);
  EXPECT_FALSE(r.doc["converged"].get<bool>());

  // Without the mux probe the script is unresolved; "-" adds no Python tool, an error does.
  r = verdict_run({"--bindir", bin, "--expected", "aaa", "--python-rev", "-", "--python-evidence", "e"});
  // Evidence alone does not create the Python tool's probe; that takes a revision or an error.
  EXPECT_EQ(r.doc["components"].size(), 3u);
  r = verdict_run({"--bindir", bin, "--expected", "aaa", "--python-rev", "aaa", "--python-error", "no package"});
  const auto& broken = component(r.doc, "python-tool");
  EXPECT_EQ(broken["executable"], "<unresolved python>");
  EXPECT_EQ(broken["status"], "unknown");
  EXPECT_EQ(broken["detail"], "no package");
  EXPECT_TRUE(broken["repair"].is_null());
  // Without --python-expected the tool falls back to the revision given by --expected.
  EXPECT_EQ(broken["expected_rev"], "aaa");
}

TEST(ComponentVerdictVerb, AHungProgramIsUnknownAndTheVerbStillAnswers) {
  cv_reporting("jiv-agents", "aaa");
  cv_program("jiv-agents-daemon", "sleep 60");
  // One second keeps the test short against a script that sleeps for sixty. The limit is also part
  // of the expected message below, so the two have to change together.
  const auto r = verdict_run({"--bindir", cv_bindir().string(), "--expected", "aaa"}, std::chrono::seconds(1));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(component(r.doc, "jiv-agents-daemon")["detail"], "hung on `version --json` (>1s)");
  EXPECT_EQ(component(r.doc, "jiv-agents-daemon")["status"], "unknown");
}

// A fixture checkout with two commits; a stand-in git on PATH in front of the
// real one counts the questions asked.
struct CvCheckout {
  fs::path dir;
  std::string first, second;
};

// Runs git with a fixed identity, which a commit needs, and with an empty global configuration, so
// that the settings of whoever runs the tests have no effect. A failing command is recorded as a
// test failure, but the helper still returns its output.
std::string cv_git(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/env", "git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::RunOptions o;
  o.env = {{"GIT_AUTHOR_NAME", "t"},
           {"GIT_AUTHOR_EMAIL", "t@e"},
           {"GIT_COMMITTER_NAME", "t"},
           {"GIT_COMMITTER_EMAIL", "t@e"},
           {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  auto r = testing::run(argv, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // Without its newline the output of rev-parse can be used directly as a revision.
  return out;
}

// The second commit is made on top of the first, so second descends from first and not the other
// way round. Both are empty, as only the ancestry matters. The directory name has a space in it,
// so the path must reach git as one argument.
CvCheckout cv_checkout() {
  CvCheckout c{testing::tree() / "src dir", "", ""};
  fs::create_directories(c.dir);
  cv_git(c.dir, {"init", "-q"});
  cv_git(c.dir, {"commit", "-q", "--allow-empty", "-m", "one"});
  c.first = cv_git(c.dir, {"rev-parse", "HEAD"});
  cv_git(c.dir, {"commit", "-q", "--allow-empty", "-m", "two"});
  c.second = cv_git(c.dir, {"rev-parse", "HEAD"});
  return c;
}

TEST(ComponentVerdictVerb, ANewerDescendantInTheCheckoutIsAcceptedAndGitIsAskedOncePerPair) {
  const auto co = cv_checkout();
  const fs::path wrap = testing::tree() / "wrap";
  // The wrapper logs its arguments and then resets PATH before the exec. With its own directory
  // still in front it would find itself again and never reach the real git.
  testing::write_file(wrap / "git", "#!/bin/sh\necho \"$*\" >> '" + (testing::tree() / "git.log").string() +
                                        "'\nPATH=/usr/bin:/bin exec git \"$@\"\n");
  ::chmod((wrap / "git").c_str(), 0755);
  // The verb runs in this process, so the changed PATH holds for the git it starts. The system
  // directories stay on it because the shell scripts need them too.
  EnvScope path({{"PATH", wrap.string() + ":/usr/bin:/bin"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}});

  struct Case {
    std::string expected;
    std::string observed;
    std::string status;
  };
  const Case cases[] = {
      {co.first, co.second, "fresh"},                                   // descends: accepted
      {co.second, co.first, "stale"},                                   // an ancestor is not newer
      {co.first, "0123456789abcdef0123456789abcdef01234567", "stale"},  // git does not know it
  };
  for (const auto& c : cases) {
    // The log is appended to, so it is cleared for each row; otherwise the comparison below would
    // also see the question of the row before.
    fs::remove(testing::tree() / "git.log");
    // The same revision in all three programs gives a single pair of expected and observed, which
    // is what makes one question enough.
    for (const char* n : {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"}) cv_reporting(n, c.observed);
    const auto r =
        verdict_run({"--bindir", cv_bindir().string(), "--expected", c.expected, "--agents-dir", co.dir.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& v : r.doc["components"]) EXPECT_EQ(v["status"], c.status) << c.observed;
    EXPECT_EQ(r.doc["converged"].get<bool>(), c.status == "fresh");
    if (c.status == "fresh") {
      EXPECT_EQ(component(r.doc, "jiv-agents")["detail"],
                "deployed rev " + c.observed + " is a newer descendant of the expected rev; accepted as newer");
    }
    // Comparing the whole log shows both how often git was called and with which arguments.
    EXPECT_EQ(testing::read_file(testing::tree() / "git.log"),
              "-C " + co.dir.string() + " merge-base --is-ancestor " + c.expected + " " + c.observed + "\n")
        << "three components, one question";
  }
  // No check without an existing agents directory, and none for an equal revision.
  fs::remove(testing::tree() / "git.log");
  // The programs still report the unknown revision from the last row, so only the absent directory
  // keeps git from being asked.
  verdict_run({"--bindir", cv_bindir().string(), "--expected", co.first, "--agents-dir",
               (testing::tree() / "absent").string()});
  // Now the directory exists and the revisions are equal, which leaves nothing to ask.
  for (const char* n : {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"}) cv_reporting(n, co.first);
  verdict_run({"--bindir", cv_bindir().string(), "--expected", co.first, "--agents-dir", co.dir.string()});
  // The wrapper creates the log on its first call, so no file means that neither run started git.
  EXPECT_FALSE(fs::exists(testing::tree() / "git.log"));
  EXPECT_EQ(is_newer_descendant(co.dir.string(), "", co.first), std::nullopt);
  // Git fails here with a code other than 0 or 1, which has to come back as no answer and not as
  // false.
  EXPECT_EQ(is_newer_descendant((testing::tree() / "not-a-repo").string(), co.first, co.second), std::nullopt);
}

TEST(ComponentVerdictVerb, ARevisionThatIsNotTextIsASerialisationError) {
  fs::create_directories(cv_bindir());
  // The byte 0xff cannot occur in UTF-8. It is accepted as an argument and copied into each
  // verdict's expected_rev, so the failure comes only when the report is written out.
  const auto r = verdict_run({"--bindir", cv_bindir().string(), "--expected", "bad\xff"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("jiv-agents component-verdict: serialization error: ", 0), 0u) << r.err;
}

// The real verb of the built program over a copy of itself: its own stamp
// decides (a build from a dirty tree is unknown), the two absent programs are missing.
TEST(ComponentVerdictVerb, TheBuiltProgramJudgesItself) {
  fs::create_directories(cv_bindir());
  // Judging a copy keeps any repair the probe makes away from the built program itself.
  fs::copy_file(testing::bin("jiv-agents"), cv_bindir() / "jiv-agents");
  const auto self = testing::run({testing::bin("jiv-agents").string(), "version", "--json"});
  const auto stamp = Json::parse(self.out);
  const std::string rev = stamp.value("crates_rev", "");
  const auto r = testing::run({testing::bin("jiv-agents").string(), "component-verdict", "--bindir",
                               cv_bindir().string(), "--expected", rev.empty() ? "none" : rev});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto doc = Json::parse(r.out);
  ASSERT_EQ(doc["components"].size(), 3u);
  const auto& own = component(doc, "jiv-agents");
  if (stamp.value("dirty", false)) {
    EXPECT_EQ(own["status"], "unknown") << own.dump();
    EXPECT_EQ(own["detail"], "was built from a dirty crates/ tree");
  } else if (rev.empty() || rev == "unknown") {
    EXPECT_EQ(own["status"], "unknown") << own.dump();
  } else {
    EXPECT_EQ(own["status"], "fresh") << own.dump();
    EXPECT_EQ(own["observed_rev"], rev);
  }
  EXPECT_EQ(component(doc, "jiv-agents-daemon")["status"], "missing");
  EXPECT_EQ(component(doc, "jiv-agents-worker")["status"], "missing");
}

// Two verdicts started together over one program that must be re-created:
// both answer, the program runs afterwards, no temporary copy is left.
TEST(ComponentVerdictVerb, TwoRunsRepairingOneProgramBothEnd) {
  // The stand-in dies until it is the repair's copy (mode 0755); an inode
  // number cannot tell, since two repairs may hand a freed one back.
  cv_program("jiv-agents", "[ \"$(stat -c %a \"$0\")\" = 755 ] || kill -9 $$\necho '{\"crates_rev\": \"aaa\"}'");
  ::chmod((cv_bindir() / "jiv-agents").c_str(), 0775);
  // The other two programs are healthy, so converged depends on the repair of jiv-agents alone.
  cv_reporting("jiv-agents-daemon", "aaa");
  cv_reporting("jiv-agents-worker", "aaa");
  std::vector<std::thread> runs;
  testing::ProcResult results[2];
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&, i] {
      // Each thread writes to its own element, and the results are read only after both have been
      // joined, so no lock is needed.
      results[i] = testing::run({testing::bin("jiv-agents").string(), "component-verdict", "--bindir",
                                 cv_bindir().string(), "--expected", "aaa"});
    });
  for (auto& t : runs) t.join();
  for (const auto& r : results) {
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto doc = Json::parse(r.out);
    // Converged has to hold for both runs, so the one that loses the race must also end with a
    // working program and its revision.
    EXPECT_TRUE(doc["converged"].get<bool>()) << r.out;
  }
  // The repaired file is started once more on its own, to show that what the two runs left in
  // place works.
  const auto after = testing::run({(cv_bindir() / "jiv-agents").string(), "version", "--json"});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(Json::parse(after.out)["crates_rev"], "aaa");
  for (const auto& e : fs::directory_iterator(cv_bindir()))
    EXPECT_EQ(e.path().filename().string().rfind(".jiv-agents.inode-repair.", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace jiv::component_update
