// The rubric's shared lines, the row-match and manifest-pin lines, and the live
// rubric run through the probe-jiv stand-in inside real isolated roots.
#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "harness/reader/live_rubric.h"
#include "harness/reader/row_pin.h"
#include "harness/reader/rubric_lines.h"
#include "harness/reader/seams.h"
#include "harness/reader/testing/probe_env.h"

namespace jiv::harness_reader {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;
using testing::ProbeWorld;

std::vector<std::string> line_names(const std::vector<LineVerdict>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.line);
  return out;
}

// The reference points into the caller's vector, so that vector has to outlive it. A missing name
// throws with the name in the message, so the test fails with a clear cause instead of reading
// past the end.
const LineVerdict& line_of(const std::vector<LineVerdict>& lines, std::string_view name) {
  for (const auto& l : lines)
    if (l.line == name) return l;
  throw std::runtime_error("no line " + std::string(name));
}

// The live tests compare names and order against this list, also when lines fail or are skipped. A
// run that dropped a line instead of reporting it as failed or skipped would therefore be caught.
const std::vector<std::string> kTenLines = {"ISOLATION", "SPAWN",       "IDENTITY",        "CLAIM",  "MAIL BOTH WAYS",
                                            "VIEW",      "SURVIVE",     "ROW MATCHES",     "MANIFEST PINNED", "CLEANUP"};

// A bare array, an array under "rows" and an array under "agents" are accepted. When "rows" holds
// something other than an array, the reading moves on to "agents", so the fourth case counts 3.
// Elements are counted whatever their type, which is why the plain number 2 is a row in the second
// case.
TEST(RubricLines, RowsArrayReadsTheThreeShapesAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<size_t> rows;
  };
  for (const auto& c : std::vector<Case>{
           {"[]", 0},
           {R"([{"name":"a"},2])", 2},
           {R"({"rows":[{"name":"a"}]})", 1},
           {R"({"rows":{"name":"a"},"agents":[1,2,3]})", 3},
           {R"({"rows":{},"agents":{}})", std::nullopt},
           {"not json", std::nullopt},
           {"7", std::nullopt},
       }) {
    auto rows = rows_array(c.text);
    // The comparison keeps the optional, so an empty listing (0 rows) stays distinct from text
    // that holds no array (no value).
    EXPECT_EQ(rows ? std::optional<size_t>(rows->size()) : std::nullopt, c.rows) << c.text;
  }
}

TEST(RubricLines, RowFieldTakesTheFirstRowOfTheNameAndOnlyStrings) {
  // Row "b" comes first to show that the name is matched, not the position. The two rows named "a"
  // show that the earlier one answers. Its pane is the number 7, which has to read as an empty
  // string.
  const std::string list =
      R"({"rows":[{"name":"b","mux_session":"x"},{"name":"a","pane":7,"mux_session":"s1"},{"name":"a","mux_session":"s2"}]})";
  EXPECT_EQ(row_field(list, "a", "mux_session"), "s1");
  EXPECT_EQ(row_field(list, "a", "pane"), "");
  EXPECT_EQ(row_field(list, "a", "missing"), "");
  EXPECT_EQ(row_field(list, "c", "mux_session"), "");
  // An unreadable listing gives the same empty string as a missing row or field, so callers cannot
  // tell these cases apart from the result.
  EXPECT_EQ(row_field("{oops", "a", "mux_session"), "");
}

TEST(RubricLines, BlockedLinesAreTheFiveMiddleLinesSkipped) {
  std::vector<LineVerdict> lines;
  // The second argument is the cause alone; the function puts "blocked by " in front of it, as the
  // expected detail below shows.
  append_blocked(lines, "the failed spawn");
  EXPECT_EQ(line_names(lines), (std::vector<std::string>{"IDENTITY", "CLAIM", "MAIL BOTH WAYS", "VIEW", "SURVIVE"}));
  for (const auto& l : lines) {
    EXPECT_EQ(l.status, "skip");
    EXPECT_EQ(l.marker, rubric_marker(l.line));
    EXPECT_EQ(l.attempts, 1u);
    EXPECT_EQ(l.detail, "blocked by the failed spawn");
  }
  EXPECT_EQ(kRubric.size(), 10u);
  EXPECT_EQ(rubric_marker("CLAIM"), "live claim holder");
}

// The two worlds run one after the other, the first closed by its own scope. Both use the same
// directories, the process environment, the current directory and the seams, and a new world
// deletes the directories of the one before, so they must not overlap.
TEST(RubricLines, CleanupJudgesByTheRegistryAlone) {
  {
    ProbeWorld world;
    auto root = IsolatedRoot::establish("claude");
    ASSERT_TRUE(root);
    // No row was ever there: the failed removal still leaves none.
    auto none = cleanup_line(*root, "ghost");
    EXPECT_EQ(none.status, "pass");
    EXPECT_EQ(none.detail, "row ghost removed and the removal recorded");
    ASSERT_EQ(root->jiv({"agents", "spawn", "p", "--name", "kept", "--harness", "claude"}).code, 0);
    // The row is checked before and after the cleanup. Without the first check, a spawn that
    // registered nothing would let the cleanup pass for the wrong reason.
    EXPECT_TRUE(registry_row_name_in(*root, "kept"));
    EXPECT_EQ(cleanup_line(*root, "kept").status, "pass");
    EXPECT_FALSE(registry_row_name_in(*root, "kept"));
  }
  // With this fault the row stays after the removal, so the verdict has to come from reading the
  // registry again.
  ProbeWorld world("rm-keeps");
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->jiv({"agents", "spawn", "p", "--name", "kept", "--harness", "claude"}).code, 0);
  auto kept = cleanup_line(*root, "kept");
  EXPECT_EQ(kept.status, "fail");
  EXPECT_EQ(kept.marker, "row removed after the run");
  EXPECT_EQ(kept.detail, "row kept survived the run's own removal");
}

// The spawn must succeed first, so that the false answer comes from the unreadable listing and not
// from a row that was never asked for.
TEST(RubricLines, MalformedListingCountsAsNoRow) {
  ProbeWorld world("list-garbage");
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->jiv({"agents", "spawn", "p", "--name", "a", "--harness", "claude"}).code, 0);
  EXPECT_FALSE(registry_row_name_in(*root, "a"));
}

TEST(RowMatches, SweepAndFreshnessDecideTogether) {
  // The wanted population stands second and appears again later as failed. The passing case shows
  // that other names are skipped, that the later failed entry does not spoil the measured one, and
  // that a named pair for the row "codex" does not count against "claude".
  const std::string measured =
      R"({"populations": [{"name": "other"}, {"name": "harness-capabilities", "status": "measured", "named_pairs": [{"row": "codex"}]}, {"name": "harness-capabilities", "status": "failed"}]})";
  struct Case {
    std::string sweep;
    int exit;
    bool edit;
    std::string status, detail;
  };
  // The detail reports the sweep's exit status and the freshness, not the reading of the
  // populations. Several cases therefore fail with "sweep=clean; freshness=fresh": a pair naming
  // the judged row, a population that is skipped or absent, and unreadable output. A missing
  // named_pairs list counts as no pairs and passes. Exit status 1 fails even though the output is
  // the one that passes in the first case.
  for (const auto& c : std::vector<Case>{
           {measured, 0, false, "pass", "sweep=clean; freshness=fresh"},
           {measured, 0, true, "fail", "sweep=clean; freshness=stale"},
           {R"({"populations": [{"name": "harness-capabilities", "status": "measured", "named_pairs": [{"row": "claude"}]}]})", 0,
            false, "fail", "sweep=clean; freshness=fresh"},
           {R"({"populations": [{"name": "harness-capabilities", "status": "measured"}]})", 0, false, "pass",
            "sweep=clean; freshness=fresh"},
           {R"({"populations": [{"name": "harness-capabilities", "status": "skipped"}]})", 0, false, "fail",
            "sweep=clean; freshness=fresh"},
           {R"({"populations": []})", 0, false, "fail", "sweep=clean; freshness=fresh"},
           {"not json", 0, false, "fail", "sweep=clean; freshness=fresh"},
           {measured, 1, false, "fail", "sweep=finding; freshness=fresh"},
       }) {
    ProbeWorld world;
    world.sweep(c.sweep, c.exit);
    // The world has committed both contract copies by now, so this edit leaves a difference in the
    // working tree, and that is what turns the freshness to stale.
    if (c.edit) world.edit_contract_copy();
    auto line = row_matches_line("claude");
    EXPECT_EQ(line.line, "ROW MATCHES");
    EXPECT_EQ(line.marker, "honesty sweep and canonical-copy freshness");
    EXPECT_EQ(line.status, c.status) << c.sweep;
    EXPECT_EQ(line.detail, c.detail) << c.sweep;
  }
}

TEST(RowMatches, ASweepOrGitThatCannotStartFails) {
  const std::string measured = R"({"populations": [{"name": "harness-capabilities", "status": "measured"}]})";
  {
    ProbeWorld world;
    world.sweep(measured);
    // The override has to follow the world's construction, which points the seam at its own
    // script. The world's destructor resets it.
    seams().self_program = tree() / "no-such-program";
    auto no_sweep = row_matches_line("claude");
    EXPECT_EQ(no_sweep.status, "fail");
    // The middle of the detail is the start error, whose wording is left open, so the test checks
    // just the beginning and the end. A call to rfind with position 0 is a prefix test.
    EXPECT_EQ(no_sweep.detail.rfind("sweep=sweep failed: ", 0), 0u) << no_sweep.detail;
    // The number 17 is the length of "; freshness=fresh". The failed sweep does not stop the
    // freshness from being judged and reported.
    EXPECT_EQ(no_sweep.detail.substr(no_sweep.detail.size() - 17), "; freshness=fresh");
  }
  ProbeWorld world;
  world.sweep(measured);
  // A search path with the sweep stand-in's one tool and no git.
  fs::create_directories(tree() / "no-git");
  // The sweep script runs cat to print its answer and its exit status. Without this link the sweep
  // would lose its output too, and the failure could not be put down to the missing git.
  fs::create_symlink("/bin/cat", tree() / "no-git" / "cat");
  // This comes after the world, whose constructor itself needs git on the search path. Being
  // declared later, it is also undone first, so PATH is back before the world restores its own
  // variables.
  EnvScope no_git("PATH", (tree() / "no-git").string());
  auto no_diff = row_matches_line("claude");
  EXPECT_EQ(no_diff.status, "fail");
  // A diff that could not run counts as stale, so a missing tool cannot pass as a fresh copy.
  EXPECT_EQ(no_diff.detail, "sweep=clean; freshness=stale");
}

// The capture is judged first. With no exit status, or a nonzero one, the detail is the capture's
// output, or the status when that output is blank. Output naming the unset request gives a skip.
// After that the fixture must exist and the evaluation must exit 0 with matched true and a string
// rule_id.
TEST(ManifestPinned, CaptureOutcomeThenThePinnedFixture) {
  struct Case {
    CommandOutcome capture;
    bool fixture;
    std::string eval;
    int eval_exit;
    std::string status, detail;
  };
  const std::string no_marker = "capture exited 0 without a readiness-specific positive marker";
  const std::string match = R"({"matched": true, "rule_id": "prompt_ready"})";
  // The status wording separates a capture that gave no exit code (None) from one that exited 2
  // (Some(2)). In the third case the output is kept exactly, with its leading blanks and final
  // newline; trimming serves just to decide whether it is blank. The failing cases after the skip
  // each change one condition of the passing last case.
  for (const auto& c : std::vector<Case>{
           {{std::nullopt, ""}, true, match, 0, "fail", "capture exited None"},
           {{2, "  \n"}, true, match, 0, "fail", "capture exited Some(2)"},
           {{2, "  no grid\n"}, true, match, 0, "fail", "  no grid\n"},
           {{0, "x READINESS_SMOKE!=1 y"}, false, match, 0, "skip", "live capture was not requested"},
           {{0, "grid"}, false, match, 0, "fail", no_marker},
           {{0, "grid"}, true, R"({"matched": false, "rule_id": "prompt_ready"})", 0, "fail", no_marker},
           {{0, "grid"}, true, R"({"matched": true, "rule_id": 3})", 0, "fail", no_marker},
           {{0, "grid"}, true, match, 1, "fail", no_marker},
           {{0, "grid"}, true, "not json", 0, "fail", no_marker},
           {{0, "grid"}, true, match, 0, "pass", "readiness rule prompt_ready"},
       }) {
    ProbeWorld world;
    // The three escaped bytes are one UTF-8 character. They make the later comparison of the
    // evaluation's input sensitive to any re-encoding on the way.
    if (c.fixture) world.grid_fixture("claude", "> ready \xe2\x80\xa2\n");
    world.manifest_eval(c.eval, c.eval_exit);
    auto line = manifest_pinned_line("claude", c.capture);
    EXPECT_EQ(line.line, "MANIFEST PINNED");
    EXPECT_EQ(line.marker, "live readiness-grid capture");
    EXPECT_EQ(line.status, c.status) << c.capture.output << " / " << c.eval;
    EXPECT_EQ(line.detail, c.detail) << c.capture.output << " / " << c.eval;
    // The input is compared just for the pass, because some of the failing cases have no fixture
    // to feed to an evaluation. The expected text is the fixture's and not the capture's "grid",
    // which shows what is evaluated.
    if (c.status == "pass") {
      EXPECT_EQ(world.manifest_eval_stdin(), "> ready \xe2\x80\xa2\n");
    }
  }
}

TEST(ManifestPinned, AnEvaluationThatHangsFailsAtItsBound) {
  ProbeWorld world;
  world.grid_fixture("claude", "grid");
  // With exec, sleep takes the place of the shell, so stopping the child stops the sleep itself
  // and leaves no process behind it.
  testing::write_script(tree() / "hang", "exec sleep 120\n");
  seams().self_program = tree() / "hang";
  auto line = manifest_pinned_line("claude", {0, "grid"});
  EXPECT_EQ(line.status, "fail");
  EXPECT_EQ(line.detail, "capture exited 0 without a readiness-specific positive marker");
}

// This project's own checkout carries no capture script or fixtures.
TEST(ManifestPinned, FromACheckoutWithoutTheCaptureItFails) {
  // This world is left without all_clean, so no capture script exists and bash cannot open the
  // path. The line must then carry bash's own complaint, which names the script.
  ProbeWorld world;
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  bounded_cmd::Command capture("bash", {"cli/scripts/smoke/capture-readiness-grid.sh", "claude"});
  capture.cwd = world.checkout();
  auto outcome = run_command_bounded(std::move(capture), 30);
  auto line = manifest_pinned_line("claude", outcome);
  EXPECT_EQ(line.status, "fail");
  EXPECT_NE(line.detail.find("capture-readiness-grid.sh"), std::string::npos) << line.detail;
}

// This is the baseline for the fault tests below: the same setup without a fault has to pass on
// each line, or a failure there would prove little about the fault.
TEST(LiveRubric, AWorkingHarnessPassesEveryLineFromPositiveEvidence) {
  ProbeWorld world;
  world.all_clean("claude");
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  auto out = run_live_rubric("claude", *root);
  EXPECT_EQ(line_names(out.lines), kTenLines);
  for (const auto& l : out.lines) EXPECT_EQ(l.status, "pass") << l.line << ": " << l.detail;
  EXPECT_TRUE(out.positive_read);
  EXPECT_EQ(out.real_root_absent, true);
  // The first eight characters of the nonce tie the agent name, the session id and the claim key
  // to this run, while the markers carry the whole nonce.
  const std::string short_nonce = root->nonce().substr(0, 8);
  const std::string agent = "harness-probe-claude-" + short_nonce;
  EXPECT_EQ(line_of(out.lines, "ISOLATION").detail,
            "nonce read back inside the isolated root and absent from the real state root");
  EXPECT_EQ(line_of(out.lines, "SPAWN").attempts, 1u);
  EXPECT_EQ(line_of(out.lines, "IDENTITY").marker, "local store artifact");
  EXPECT_EQ(line_of(out.lines, "IDENTITY").detail, "sess-" + short_nonce);
  EXPECT_EQ(line_of(out.lines, "CLAIM").detail, agent);
  EXPECT_EQ(line_of(out.lines, "MAIL BOTH WAYS").detail.rfind("PROBE_REPLY=", 0), 0u);
  EXPECT_NE(line_of(out.lines, "VIEW").detail.find("PROBE_SEED=" + root->nonce()), std::string::npos);
  EXPECT_EQ(line_of(out.lines, "SURVIVE").detail, "PROBE_SURVIVE=" + root->nonce());
  EXPECT_EQ(line_of(out.lines, "MANIFEST PINNED").detail, "readiness rule prompt_ready");
  EXPECT_EQ(line_of(out.lines, "CLEANUP").detail, "row " + agent + " removed and the removal recorded");

  // The spawn's words, and the isolation every child saw.
  auto calls = world.calls();
  ASSERT_FALSE(calls.empty());
  const auto& spawn = calls[0]["argv"];
  // The eleven words are the two command words, the prompt, and the eight option words compared
  // from index 3 on. The check stops the test here because the lines below index into the array.
  ASSERT_EQ(spawn.size(), 11u);
  EXPECT_EQ(spawn[0], "agents");
  EXPECT_EQ(spawn[1], "spawn");
  // Just the start of the prompt is compared, up to the marker it asks for, so the wording after
  // that can change without breaking the test.
  EXPECT_EQ(spawn[2].get<std::string>().rfind("Support probe " + root->nonce() + ". Run jiv agents claim acquire probe:claude:" +
                                                  short_nonce + " --holder " + agent + " --ttl 2m, then print PROBE_SEED=",
                                              0),
            0u);
  EXPECT_EQ(std::vector<std::string>(spawn.begin() + 3, spawn.end()),
            (std::vector<std::string>{"--name", agent, "--harness", "claude", "--cwd", world.tmp().string(), "--timeout",
                                      "60"}));
  // The isolation is checked on each recorded call and not just on the spawn, since a single child
  // with the caller's environment could reach the real state.
  for (const auto& call : calls) {
    EXPECT_EQ(call["env"]["JIV_STATE_DIR"], root->state_dir().string()) << call["argv"];
    EXPECT_EQ(call["env"]["HOME"], root->home_dir().string());
    EXPECT_EQ(call["env"]["READINESS_SMOKE"], "1");
    // A null value means the child did not have the variable. The world sets each of them
    // beforehand, so null shows that it was removed and not merely unset from the start.
    for (const auto& v : testing::kIsolationDropped) EXPECT_TRUE(call["env"][v].is_null()) << v;
  }
  // The capture ran in the checkout with the isolation too.
  EXPECT_FALSE(fs::exists(world.real_root() / "probe-jiv-state.json")) << "the real registry was written";
}

// Each scripted fault takes one line's evidence away; that line fails (or skips)
// and the lines it does not touch still pass.
TEST(LiveRubric, EachFaultFailsItsOwnLine) {
  struct Case {
    std::string faults;
    std::string line, status;
    uint32_t attempts;
    std::string detail_start;
  };
  // The marker evidence is quoted after "last read=". The empty quotes show that the last read
  // returned nothing, not just text without the marker.
  const std::string unseen = "positive marker not observed; last read=\"\"";
  // An attempts value of 3 belongs to lines that read again until the evidence shows or the tries
  // run out; "row-late" still passes on the third. The skips and the single checks take 1.
  // IDENTITY needs two faults together, because recall alone can prove it when the session id is
  // missing. The fault "no-pane" is listed twice, as it skips both VIEW and SURVIVE.
  for (const auto& c : std::vector<Case>{
           {"clobber-nonce", "ISOLATION", "fail", 1, "the isolated root did not read back the planted nonce"},
           {"row-late", "SPAWN", "pass", 3, "row read back"},
           {"no-session,no-recall", "IDENTITY", "fail", 3, unseen},
           {"no-claim", "CLAIM", "fail", 3, unseen},
           {"claim-garbage", "CLAIM", "fail", 3, unseen},
           {"reply-early", "MAIL BOTH WAYS", "fail", 3, unseen},
           {"no-reply", "MAIL BOTH WAYS", "fail", 3, unseen},
           {"blank-screen", "VIEW", "fail", 3, unseen},
           {"kill-loses-seed", "SURVIVE", "fail", 3, unseen},
           {"no-pane", "VIEW", "skip", 1, "harness supplied no native pane reference"},
           {"no-pane", "SURVIVE", "skip", 1, "no pane reference to stop and resume"},
           {"rm-keeps", "CLEANUP", "fail", 1, "row harness-probe-claude-"},
       }) {
    ProbeWorld world(c.faults);
    world.all_clean("claude");
    auto root = IsolatedRoot::establish("claude");
    ASSERT_TRUE(root);
    auto out = run_live_rubric("claude", *root);
    ASSERT_EQ(line_names(out.lines), kTenLines) << c.faults;
    const auto& l = line_of(out.lines, c.line);
    EXPECT_EQ(l.status, c.status) << c.faults;
    EXPECT_EQ(l.attempts, c.attempts) << c.faults;
    EXPECT_EQ(l.detail.rfind(c.detail_start, 0), 0u) << c.faults << ": " << l.detail;
    // The marker is compared for failures alone, because a passing line may carry another one, as
    // IDENTITY does when recall proves it.
    if (c.status == "fail") {
      EXPECT_EQ(l.marker, rubric_marker(c.line)) << c.faults;
    }
    for (const auto& other : out.lines) {
      // VIEW, SURVIVE and MAIL BOTH WAYS are left out because one fault can take several of them
      // at once, as "no-pane" does. The remaining lines must still pass, which shows that a fault
      // does not spread to unrelated evidence.
      if (other.line != c.line && other.line != "VIEW" && other.line != "SURVIVE" && other.line != "MAIL BOTH WAYS") {
        EXPECT_EQ(other.status, "pass") << c.faults << " took " << other.line << " too: " << other.detail;
      }
    }
  }
}

TEST(LiveRubric, RecallPassesIdentityWithoutASessionId) {
  ProbeWorld world("no-session");
  world.all_clean("claude");
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  auto out = run_live_rubric("claude", *root);
  const auto& identity = line_of(out.lines, "IDENTITY");
  EXPECT_EQ(identity.status, "pass");
  // On this path the marker is the recalled text itself and the detail stays empty, unlike the
  // session-id path, which puts the id in the detail.
  EXPECT_EQ(identity.marker, "PROBE_RECALL=" + root->nonce());
  EXPECT_EQ(identity.detail, "");
  EXPECT_EQ(identity.attempts, 2u) << "the reply shows from the read after it arrived";
}

TEST(LiveRubric, AFailedSpawnBlocksTheMiddleAndJudgesThePinFromTheSpawn) {
  ProbeWorld world("no-row");
  world.all_clean("claude");
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  auto out = run_live_rubric("claude", *root);
  ASSERT_EQ(line_names(out.lines), kTenLines);
  const auto& spawn = line_of(out.lines, "SPAWN");
  EXPECT_EQ(spawn.status, "fail");
  EXPECT_EQ(spawn.attempts, 3u);
  // The message is 41 characters and 200 dots, long enough to be cut. SPAWN quotes the first 120
  // characters, which are the 41 and 79 dots, while MANIFEST PINNED keeps the whole text with its
  // newline.
  const std::string said = "spawn: the claude session never came up; " + std::string(200, '.');
  EXPECT_EQ(spawn.detail, "registry row was not found; receipt was not used as proof (" + said.substr(0, 120) + ")");
  for (const char* blocked : {"IDENTITY", "CLAIM", "MAIL BOTH WAYS", "VIEW", "SURVIVE"}) {
    EXPECT_EQ(line_of(out.lines, blocked).status, "skip");
    EXPECT_EQ(line_of(out.lines, blocked).detail, "blocked by the failed spawn");
  }
  // The row and cleanup lines do not need a running agent, so a failed spawn must not skip them.
  EXPECT_EQ(line_of(out.lines, "ROW MATCHES").status, "pass");
  // The capture and evaluation prepared by all_clean would pass, so a failure carrying the spawn's
  // own words shows that the spawn's outcome was judged instead.
  EXPECT_EQ(line_of(out.lines, "MANIFEST PINNED").status, "fail");
  EXPECT_EQ(line_of(out.lines, "MANIFEST PINNED").detail, said + "\n");
  EXPECT_EQ(line_of(out.lines, "CLEANUP").status, "pass");
  for (const auto& call : world.calls())
    EXPECT_NE(call["argv"][0], "mux") << "nothing past the spawn is driven";
}

TEST(LiveRubric, ANonceInTheRealRootRefutesTheAbsenceButTheLinePasses) {
  ProbeWorld world;
  world.all_clean("claude");
  // The file's content differs from this run's nonce on purpose: finding the file is enough to
  // refute the absence.
  write_file(world.real_root() / "probe-nonce", "left by another run");
  auto root = IsolatedRoot::establish("claude");
  ASSERT_TRUE(root);
  auto out = run_live_rubric("claude", *root);
  EXPECT_EQ(out.real_root_absent, false);
  const auto& isolation = line_of(out.lines, "ISOLATION");
  // The status rests on reading the nonce back inside the isolated root. The finding in the real
  // root is reported in the detail and in real_root_absent, without failing the line.
  EXPECT_EQ(isolation.status, "pass");
  EXPECT_EQ(isolation.detail,
            "nonce read back inside the isolated root; real-root absence REFUTED: nonce found in the real root");
}

}  // namespace
}  // namespace jiv::harness_reader
