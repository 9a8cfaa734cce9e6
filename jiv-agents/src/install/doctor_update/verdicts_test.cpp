#include "install/doctor_update/verdicts.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "install/doctor_update/post_install.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

fs::path verdict_fake() { return testing::tree() / "fake"; }

void verdict_answer(const std::string& name, const std::string& body) {
  testing::write_file(verdict_fake() / "answers" / name, body);
}

// The argument lists the stand-ins were called with, in order.
std::vector<std::vector<std::string>> verdict_calls() {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(verdict_fake() / "calls.jsonl");
  for (std::string line; std::getline(in, line);)
    calls.push_back(nlohmann::json::parse(line)["argv"].get<std::vector<std::string>>());
  return calls;
}

// A repository with its front-end package directory; `crates/jiv` when asked.
fs::path verdict_checkout(bool with_mux) {
  // The returned package directory is `repo/cli`, so its parent `repo` is the root from which
  // `component_verdict` derives `crates/jiv-agents` and `crates/jiv`.
  const fs::path root = testing::tree() / "repo";
  fs::create_directories(root / "cli");
  fs::create_directories(root / "crates/jiv-agents");
  // This directory alone decides whether `WhenPresent` adds `--include-mux`.
  if (with_mux) fs::create_directories(root / "crates/jiv");
  return root / "cli";
}

// Holds both outputs of one call, so a test can check that a missing verdict came with the right
// message or with silence.
struct Asked {
  std::optional<json_text::Json> verdict;
  std::string err;
};

// Uses a fixed revision and bin directory so that expected argument lists can be written out. The
// caller sets `JIV_FAKE_DIR` first.
Asked ask(const fs::path& checkout, MuxInclusion inclusion, bool attempted = false) {
  std::ostringstream err;
  Asked a;
  a.verdict = component_verdict(checkout, "0123456789abcdef", "/opt/bin", testing::fake_bin("jiv-agents"), attempted,
                                inclusion, err);
  a.err = err.str();
  return a;
}

TEST(ComponentVerdict, NoParentRunsNothing) {
  // Set although no call is expected: if the program did start, its call would land in the log
  // checked below.
  EnvScope env("JIV_FAKE_DIR", verdict_fake().string());
  std::ostringstream err;
  EXPECT_EQ(
      component_verdict("/", "abc", "/opt/bin", testing::fake_bin("jiv-agents"), false, MuxInclusion::Always, err),
      std::nullopt);
  // A bare relative name has no parent part, so it is refused just as the root is.
  EXPECT_EQ(
      component_verdict("cli", "abc", "/opt/bin", testing::fake_bin("jiv-agents"), false, MuxInclusion::Always, err),
      std::nullopt);
  EXPECT_TRUE(verdict_calls().empty());
  EXPECT_EQ(err.str(), "");
}

TEST(ComponentVerdict, TheMuxFrontDoorIsIncludedByTheRule) {
  struct Case {
    MuxInclusion inclusion;
    bool crate_present;
    bool attempted;
    bool include_mux;
  };
  // `Always` needs the flag even without the crate, while `WhenPresent` follows the crate. Two
  // rows also set `attempted`, which adds its own flag.
  const Case cases[] = {
      {MuxInclusion::Always, false, false, true},
      {MuxInclusion::Always, true, true, true},
      {MuxInclusion::WhenPresent, false, false, false},
      {MuxInclusion::WhenPresent, true, true, true},
  };
  for (const auto& c : cases) {
    // Left in place, the `crates/jiv` made by the second case would make the third one include the
    // mux.
    fs::remove_all(testing::tree() / "repo");
    // Also drops the call log, so the comparison below sees exactly one call per case.
    fs::remove_all(verdict_fake());
    EnvScope env("JIV_FAKE_DIR", verdict_fake().string());
    const fs::path checkout = verdict_checkout(c.crate_present);
    verdict_answer("component-verdict", R"({"components": [{"component": "jiv-agents", "status": "fresh"}],
      "converged": true})");
    const auto a = ask(checkout, c.inclusion, c.attempted);
    ASSERT_TRUE(a.verdict) << a.err;
    // `converged` is not read by `component_verdict`; finding it here shows that the answer is
    // returned whole.
    EXPECT_EQ((*a.verdict)["converged"], true);
    std::vector<std::string> want = {"component-verdict",
                                     "--bindir",
                                     "/opt/bin",
                                     "--expected",
                                     "0123456789abcdef",
                                     "--agents-dir",
                                     (testing::tree() / "repo/crates/jiv-agents").string()};
    // The order matters because whole lists are compared: `--include-mux` is added before
    // `--attempted`.
    if (c.include_mux) want.push_back("--include-mux");
    if (c.attempted) want.push_back("--attempted");
    EXPECT_EQ(verdict_calls(), std::vector<std::vector<std::string>>{want});
  }
}

TEST(ComponentVerdict, AFailedVerbIsCutAndAnswersNothing) {
  const fs::path checkout = verdict_checkout(false);
  // Longer than the limit of 200, and wrapped in blanks below. Trimming comes before cutting, so
  // the message keeps 200 x's and loses none to the leading spaces.
  const std::string loud(500, 'x');
  EnvScope env({{"JIV_FAKE_DIR", verdict_fake().string()},
                {"FAKE_COMPONENT_VERDICT_EXIT", "2"},
                {"FAKE_COMPONENT_VERDICT_STDERR", "  " + loud + "\n"}});
  const auto a = ask(checkout, MuxInclusion::Always);
  EXPECT_EQ(a.verdict, std::nullopt);
  EXPECT_EQ(a.err, "component-verdict failed: " + loud.substr(0, 200) + "\n");
}

TEST(ComponentVerdict, AnAnswerWithoutAComponentsArrayIsNoVerdict) {
  const fs::path checkout = verdict_checkout(false);
  EnvScope env("JIV_FAKE_DIR", verdict_fake().string());
  // The four ways to miss the array: `components` is an object, the text is not JSON, the top
  // level is an array, and the member is absent.
  for (const std::string body :
       {R"({"components": {"jiv-agents": "fresh"}})", "not json", "[]", R"({"converged": true})"}) {
    verdict_answer("component-verdict", body);
    const auto a = ask(checkout, MuxInclusion::WhenPresent);
    EXPECT_EQ(a.verdict, std::nullopt) << body;
    // The verb itself succeeded, so a malformed answer stays silent; only a non-zero exit is
    // reported.
    EXPECT_EQ(a.err, "") << body;
  }
}

// A program that cannot start produces no exit code, so the call returns before the branch that
// writes to `err`.
TEST(ComponentVerdict, AVerbThatCannotStartSaysNothing) {
  const fs::path checkout = verdict_checkout(false);
  std::ostringstream err;
  EXPECT_EQ(component_verdict(checkout, "abc", "/opt/bin", testing::tree() / "no-such-program", false,
                              MuxInclusion::Always, err),
            std::nullopt);
  EXPECT_EQ(err.str(), "");
}

// The built program's own verb over a bin directory of stand-ins: the update
// reads its verdicts and words the ones that are not current.
TEST(ComponentVerdict, TheRealVerbJudgesTheBinDirectory) {
  const fs::path checkout = verdict_checkout(false);
  const fs::path bindir = testing::tree() / "installed";
  auto program = [&](const std::string& name, const std::string& rev) {
    testing::write_file(bindir / name, "#!/bin/sh\necho '{\"crates_rev\": \"" + rev + "\"}'\n");
    // The verb starts these files directly, so they need execute permission.
    fs::permissions(bindir / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  };
  program("jiv-agents", "0123456789abcdef");
  // One program matches, one reports another revision and `jiv-agents-worker` is not written at
  // all, giving the three statuses checked below.
  program("jiv-agents-daemon", "0ld");
  std::ostringstream err;
  const auto verdict = component_verdict(checkout, "0123456789abcdef", bindir, testing::bin("jiv-agents"), false,
                                         MuxInclusion::WhenPresent, err);
  ASSERT_TRUE(verdict) << err.str();
  EXPECT_EQ((*verdict)["converged"], false);
  const auto& components = (*verdict)["components"];
  // Three and not four: the checkout has no `crates/jiv`, so `WhenPresent` leaves the mux out.
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[0]["status"], "fresh");
  EXPECT_EQ(components[1]["status"], "stale");
  EXPECT_EQ(components[2]["status"], "missing");
  // The path passed as `--agents-dir` comes back inside the repair command, so the expected text
  // is built from the same directory.
  const std::string source = text::utf8_lossy((testing::tree() / "repo/crates/jiv-agents").string());
  EXPECT_EQ(component_lines(verdict),
            (std::vector<std::string>{
                "jiv doctor update: component jiv-agents-daemon: stale (rev 0ld, expected 0123456789abcdef); repair: "
                "jiv doctor update --rust --source " + source,
                "jiv doctor update: component jiv-agents-worker: missing (no revision reported, expected "
                "0123456789abcdef); repair: jiv doctor update --rust --source " + source}));
}

// A component speaks unless its status is "fresh" or "updated", so the missing status and the
// numeric 3 both speak. The numeric line, the missing line and the entry that is no object have no
// text to show and are dropped.
TEST(ComponentLines, OnlyComponentsNotCurrentWithATextLineSpeak) {
  const auto verdict = json_text::parse(R"({"components": [
    {"component": "jiv-agents", "status": "fresh", "line": "jiv-agents fresh"},
    {"component": "jiv-agents-daemon", "status": "updated", "line": "daemon updated"},
    {"component": "jiv-agents-worker", "status": "stale", "line": "worker stale at 111111111111"},
    {"component": "jiv", "line": "jiv: no status"},
    {"component": "x", "status": 3, "line": "x: odd status"},
    {"component": "y", "status": "stale", "line": 7},
    {"component": "z", "status": "stale"},
    "not an object"
  ]})");
  ASSERT_TRUE(verdict);
  EXPECT_EQ(component_lines(verdict),
            (std::vector<std::string>{"jiv doctor update: worker stale at 111111111111",
                                      "jiv doctor update: jiv: no status", "jiv doctor update: x: odd status"}));
  EXPECT_TRUE(component_lines(std::nullopt).empty());
  // An object in place of the array gives no lines, the same as no verdict.
  EXPECT_TRUE(component_lines(json_text::parse(R"({"components": {"a": 1}})")).empty());
}

TEST(ComponentEvidence, PrintsTheLinesOrTheInstallExecDeadMessage) {
  const fs::path checkout = verdict_checkout(false);
  const fs::path cargo = testing::tree() / "cargo";
  fs::create_directories(cargo / "bin");
  // `CARGO_HOME` and the `cargo` argument name the same directory, so the program lookup and the
  // reported bin directory agree.
  EnvScope env({{"JIV_FAKE_DIR", verdict_fake().string()}, {"CARGO_HOME", cargo.string()}});
  std::ostringstream none;
  // Without an expected revision the function returns before it looks for any program.
  render_component_evidence(checkout, std::nullopt, cargo, none);
  EXPECT_EQ(none.str(), "");

  // No program in the cargo home: the verdict cannot be asked.
  const std::string program = (cargo / "bin/jiv-agents").string();
  std::ostringstream dead;
  // The bin directory is empty, so the fallback path is tried, fails to start and is named in the
  // message.
  render_component_evidence(checkout, "abc", cargo, dead);
  EXPECT_EQ(dead.str(), "jiv doctor update: ERROR: install-exec-dead " + program + "; repair with: cp " + program +
                            " " + program + ".fix && mv " + program + ".fix " + program + " && chmod 755 " + program +
                            "\n");

  // From here the program exists and can answer, so the same call prints component lines instead
  // of the repair message.
  fs::copy_file(testing::fake_bin("jiv-agents"), program);
  verdict_answer("component-verdict", R"({"components": [{"status": "fresh", "line": "a"},
    {"status": "stale", "line": "jiv-agents-worker is 222222222222, not abc"}], "converged": false})");
  std::ostringstream lines;
  render_component_evidence(checkout, "abc", cargo, lines);
  EXPECT_EQ(lines.str(), "jiv doctor update: jiv-agents-worker is 222222222222, not abc\n");
  const auto calls = verdict_calls();
  // The two earlier renders started nothing, so only the last one is in the log.
  ASSERT_EQ(calls.size(), 1u);
  // Index 2 is the value after `--bindir`, with the verb at 0 and the flag at 1.
  EXPECT_EQ(calls[0][2], (cargo / "bin").string());
  EXPECT_EQ(calls[0].back(), (testing::tree() / "repo/crates/jiv-agents").string());  // WhenPresent, no crate

  // A verdict in which everything is current prints nothing, unlike a missing verdict, which
  // prints the repair message.
  verdict_answer("component-verdict", R"({"components": [{"status": "fresh", "line": "a"}]})");
  std::ostringstream quiet;
  render_component_evidence(checkout, "abc", cargo, quiet);
  EXPECT_EQ(quiet.str(), "");
}

// The daemon's two reads answered by the stand-in's fixtures.
struct DaemonCase {
  const char* name;
  std::optional<std::string> version;  // nothing: the version read fails
  std::string status_out, status_err;
  // 13 stands for no daemon, 0 leads to the output being parsed, and any other code is reported
  // with the last line of `status_err`.
  int status_exit;
  bool problem;
  std::string text;
};

TEST(DaemonVerdict, JudgesTheStatusRead) {
  const std::string rev = R"({"git_rev": "0123456789abcdef0123"})";
  // The 20-character revision must appear cut to 12. An unreadable disk revision shows as
  // "unknown" but does not make a problem by itself, as the last case shows: `drift` is "fresh",
  // so `problem` stays false.
  const DaemonCase cases[] = {
      {"no daemon", rev, "", "", 13, false,
       "no daemon running; the next jiv-agents verb runs the build on disk (0123456789ab)"},
      {"no daemon, unknown disk", std::nullopt, "", "", 13, false,
       "no daemon running; the next jiv-agents verb runs the build on disk (unknown)"},
      {"fresh", rev, R"({"daemon": {"pid": 77}, "drift": "fresh"})", "", 0, false,
       "daemon pid 77 runs the build on disk (0123456789ab)"},
      {"drifted", rev, R"({"daemon": {"pid": 4242}, "drift": "drifted"})", "", 0, true,
       "daemon pid 4242 still runs an older build, not 0123456789ab; run `jiv restart`"},
      {"not json", rev, "daemon is up", "", 0, true,
       "could not confirm which build daemon pid ? runs; run `jiv restart`"},
      {"negative pid, odd drift", rev, R"({"daemon": {"pid": -1}, "drift": 1})", "", 0, true,
       "could not confirm which build daemon pid ? runs; run `jiv restart`"},
      {"other exit", rev, "", "first\nlast words  \n\n", 4, true, "the daemon status read exited 4 (last words)"},
      {"no git_rev", R"({"version": "1.0"})", R"({"daemon": {"pid": 5}, "drift": "drifted"})", "", 0, true,
       "daemon pid 5 still runs an older build, not unknown; run `jiv restart`"},
      {"version not json", "garbage", R"({"daemon": {"pid": 5}, "drift": "fresh"})", "", 0, false,
       "daemon pid 5 runs the build on disk (unknown)"},
  };
  for (const auto& c : cases) {
    // Removes the earlier case's answers as well as its calls; otherwise a case without a version
    // would read the one left before it.
    fs::remove_all(verdict_fake());
    EnvScope env({{"JIV_FAKE_DIR", verdict_fake().string()},
                  {"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()},
                  {"FAKE_JIV_AGENTS_REAL", std::nullopt}});
    if (c.version) verdict_answer("version.out", *c.version);
    verdict_answer("status.out", c.status_out);
    verdict_answer("status.err", c.status_err);
    verdict_answer("status.exit", std::to_string(c.status_exit));
    const auto v = daemon_verdict();
    EXPECT_EQ(v.problem, c.problem) << c.name;
    EXPECT_EQ(v.text, c.text) << c.name;
    // The version is read first and the status is read in every case, even when the version gave
    // nothing.
    EXPECT_EQ(verdict_calls(), (std::vector<std::vector<std::string>>{{"version", "--json"}, {"status", "--json"}}))
        << c.name;
  }
}

TEST(DaemonVerdict, TheRealProgramWithNoDaemonRunning) {
  // State and home directories inside the test's tree keep the real program away from a daemon the
  // user may have running.
  EnvScope env({{"JIV_AGENTS_BIN", testing::bin("jiv-agents").string()},
                {"JIV_STATE_DIR", (testing::tree() / "state").string()},
                {"HOME", (testing::tree() / "home").string()}});
  // Asks the same program for its revision rather than fixing one, so the expected text follows
  // whichever build is under test.
  const auto record =
      nlohmann::json::parse(testing::run({testing::bin("jiv-agents").string(), "version", "--json"}).out);
  const auto v = daemon_verdict();
  EXPECT_FALSE(v.problem) << v.text;
  EXPECT_EQ(v.text, "no daemon running; the next jiv-agents verb runs the build on disk (" +
                        record["git_rev"].get<std::string>().substr(0, 12) + ")");
}

TEST(DaemonVerdict, AStatusReadThatCannotStartIsAProblem) {
  const fs::path missing = testing::tree() / "no-such-agents";
  EnvScope env("JIV_AGENTS_BIN", missing.string());
  const auto v = daemon_verdict();
  EXPECT_TRUE(v.problem);
  // `rfind` with position 0 matches only at the start, so this is a prefix check. The reason after
  // the colon comes from the failed start and is left open.
  EXPECT_EQ(v.text.rfind("the daemon status read did not finish (" + missing.string() + ": ", 0), 0u) << v.text;
  // Ending on the bracket shows that no restart failure was appended.
  EXPECT_EQ(v.text.back(), ')');
}

TEST(DaemonVerdict, TheRecordedRestartFailureIsItsSuffix) {
  // The restart failure recorded below outlives this test within the process and would change the
  // texts other daemon tests expect, so the test does nothing when it shares its process.
  if (!testing::alone_in_this_process()) return;
  const fs::path failing = testing::tree() / "restart";
  // Exit 3 and this stderr line are what the recorded failure quotes as "the daemon swap exited 3:
  // swap refused".
  testing::write_file(failing, "#!/bin/sh\necho 'swap refused' >&2\nexit 3\n");
  fs::permissions(failing, fs::perms(0755));
  std::ostringstream out, err;
  // Has to run before the first `daemon_verdict` call, which picks up the recorded failure.
  chained_restart_if_drifted(failing.string(), false, Streams{out, err});
  EnvScope env(
      {{"JIV_FAKE_DIR", verdict_fake().string()}, {"JIV_AGENTS_BIN", testing::fake_bin("jiv-agents").string()}});
  verdict_answer("version.out", R"({"git_rev": "abcdefabcdef99"})");
  struct Case {
    std::string out;
    int exit;
    std::string text;
  };
  // The suffix sits before the `jiv restart` advice in the first two texts and ends the third. The
  // last case has no daemon, so the failure is left out although it is still recorded.
  const Case cases[] = {
      {R"({"daemon": {"pid": 4242}, "drift": "drifted"})", 0,
       "daemon pid 4242 still runs an older build, not abcdefabcdef; the daemon swap exited 3: swap refused; run "
       "`jiv restart`"},
      {"{}", 0,
       "could not confirm which build daemon pid ? runs; the daemon swap exited 3: swap refused; run `jiv restart`"},
      {"", 9, "the daemon status read exited 9 (); the daemon swap exited 3: swap refused"},
      {"", 13, "no daemon running; the next jiv-agents verb runs the build on disk (abcdefabcdef)"},
  };
  // Both status files are overwritten each round, so the version answer written above can stay for
  // all cases.
  for (const auto& c : cases) {
    verdict_answer("status.out", c.out);
    verdict_answer("status.exit", std::to_string(c.exit));
    EXPECT_EQ(daemon_verdict().text, c.text);
  }
}

TEST(StaleMuxServers, OnlyLiveStaleRowsWithATextSession) {
  // Rows "a" and "f" qualify; neither a null `wire_version` nor extra members matter, as they are
  // not read. The others each miss one condition: not stale, not live, no text session, or a
  // `stale` that is absent or not a boolean.
  const auto rows = json_text::parse(R"([
    {"session": "a", "state": "live", "stale": true, "panes": 2, "wire_version": 3},
    {"session": "b", "state": "live", "stale": false},
    {"session": "c", "state": "stale", "stale": true},
    {"session": 4, "state": "live", "stale": true},
    {"state": "live", "stale": true},
    {"session": "d", "state": "live", "stale": "true"},
    {"session": "e", "state": "live"},
    {"session": "f", "state": "live", "stale": true, "wire_version": null},
    "row"
  ])");
  ASSERT_TRUE(rows);
  EXPECT_EQ(stale_sessions_from_rows(*rows), (std::vector<std::string>{"a", "f"}));
}

TEST(StaleMuxServers, AsksTheJivOfTheCargoHomeElsePath) {
  const fs::path cargo = testing::tree() / "cargo";
  const fs::path path_dir = testing::tree() / "path";
  fs::create_directories(cargo / "bin");
  fs::create_directories(path_dir);
  // PATH is replaced with an empty directory, so a `jiv` installed on the machine cannot be found.
  EnvScope env(
      {{"JIV_FAKE_DIR", verdict_fake().string()}, {"CARGO_HOME", cargo.string()}, {"PATH", path_dir.string()}});
  EXPECT_TRUE(stale_mux_servers().empty());  // no jiv anywhere
  EXPECT_TRUE(verdict_calls().empty());

  // With the cargo home still empty, this copy can only be reached through PATH.
  fs::copy_file(testing::fake_bin("jiv"), path_dir / "jiv");
  verdict_answer("mux-ls", R"([{"session": "old", "state": "live", "stale": true}])");
  EXPECT_EQ(stale_mux_servers(), std::vector<std::string>{"old"});
  fs::copy_file(testing::fake_bin("jiv"), cargo / "bin/jiv");
  // An object, broken JSON and an empty array all give an empty list.
  for (const std::string body : {R"({"session": "old"})", "not json", "[]"}) {
    verdict_answer("mux-ls", body);
    EXPECT_TRUE(stale_mux_servers().empty()) << body;
  }
  // Four calls: one through PATH and three from the loop. The first lookup found no program and
  // logged nothing.
  EXPECT_EQ(verdict_calls(), (std::vector<std::vector<std::string>>(4, {"mux", "ls", "--json"})));
}

}  // namespace
}  // namespace jiv::doctor_update
