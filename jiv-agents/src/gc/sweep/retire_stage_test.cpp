#include "gc/sweep/retire_stage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "gc/sweep/graph_view.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "resume/pane_stop/pane_stop.h"

namespace jiv::gc_sweep::stage_tests {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using receipt::CascadeOutcome;
using testing::tree;
using testing::write_file;
using RK = RetireRefusal::Kind;

// Written in lower case without spaces, so upper-case and space-padded forms can serve as near
// matches.
const std::string kSess = "0e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9";

// The baseline row has no substrate, mux reference or pid, so its stop goes to the plain callback.
// Tests add a field to steer it elsewhere.
state::RegistryEntry codex_row(std::string name = "w1") {
  state::RegistryEntry r;
  r.name = std::move(name);
  r.cwd = "/w";
  r.harness = "codex";
  r.harness_session_id = kSess;
  r.status = state::AgentStatus::Live;
  r.created_at = "2026-01-01T00:00:00Z";
  return r;
}

// Every effect the staging may ask for, counted, with the answers a case sets.
struct World {
  int stops = 0, kills = 0, panes = 0, surfaces = 0, members = 0;
  // The default answers all let the staging go on, so a case sets only the one it wants to break.
  bool stop_answer = true;
  Result<bool, std::string> kill_answer = true;
  pane_stop::PaneStop pane_answer{"pid 5 gone", true};
  CascadeOutcome surface_answer{CascadeOutcome::Kind::ConfirmedRemoved, ""};
  CascadeOutcome member_answer{CascadeOutcome::Kind::NotApplicable, ""};
  StagedReceipts staged;

  // The waiver is on by default, which keeps the graph out of tests that are not about open work.
  // The no_stop_evidence flag matters in a dry run only.
  Result<StagedRetirement, RetireRefusal> stage(const state::RegistryEntry& row, bool dry_run, bool no_stop_evidence,
                                                bool waived = true, const std::vector<Json>* nodes = nullptr) {
    // Each callback raises its counter and then yields the preset answer through the comma
    // operator. Capturing by reference lets a case change the answers after the World is built.
    return stage_session_retirement_with(
        paths::AgentsHome::from_env(), row, nodes, dry_run, no_stop_evidence, waived,
        [&](const state::RegistryEntry&) { return ++stops, stop_answer; },
        [&](const std::string&, std::uint64_t) { return ++kills, kill_answer; },
        [&](const state::RegistryEntry&) { return ++surfaces, surface_answer; },
        [&](const state::RegistryEntry&) { return ++members, member_answer; }, staged,
        [&](const state::RegistryEntry&) { return ++panes, pane_answer; });
  }
  // A sum of zero proves that no callback ran, whichever one it might have been.
  int effects() const { return stops + kills + panes + surfaces + members; }
};

// Used in both directions: its absence shows that nothing was written, and a plain file put in its
// place makes the first write fail.
fs::path receipts_dir() { return paths::AgentsHome::from_env().path() / "reap-receipts"; }

// Flattens each effect to "op=outcome:detail", for example "native-stop=confirmed-removed:pid 5
// gone", and drops the colon when there is no detail. The time stamp is left out because it
// differs from run to run.
std::vector<std::string> ops_of(const std::vector<receipt::EffectRecord>& effects) {
  std::vector<std::string> out;
  for (const auto& e : effects) out.push_back(e.op + "=" + e.outcome + (e.detail ? ":" + *e.detail : ""));
  return out;
}

// The row must have a harness and a session id, as both are dereferenced to form the path. A
// receipt that cannot be read comes back as nullopt, just like one that is not there.
std::optional<receipt::ReapReceipt> on_disk(const state::RegistryEntry& row) {
  auto r = receipt::read_reap_receipt(
      receipt::reap_receipt_path_for(paths::AgentsHome::from_env().path(), *row.harness, *row.harness_session_id));
  if (!r) return std::nullopt;
  return *r;
}

// Both values of the evidence flag are tried, and the zero effects and missing receipts directory
// are checked for the refusal and the success alike.
TEST(StageRetirement, ADryRunTouchesNothingAndStagesOnlyWithStopEvidence) {
  for (bool no_evidence : {true, false}) {
    World w;
    auto got = w.stage(codex_row(), true, no_evidence);
    if (no_evidence) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, RK::NeedsLiveStop);
      EXPECT_EQ(got.error().text, "no positive stop evidence; a dry run does not promise a stop it cannot prove");
      EXPECT_TRUE(w.staged.empty());
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->note, "active-surface removal was not evaluated");
      ASSERT_EQ(w.staged.count("w1"), 1u);
      // No step ran, so there is nothing to record yet, not even the resume evidence.
      EXPECT_TRUE(w.staged.at("w1").effects.empty());
    }
    EXPECT_EQ(w.effects(), 0);
    EXPECT_FALSE(fs::exists(receipts_dir()));
  }
}

TEST(StageRetirement, TheReceiptCarriesTheNodeRecordThatHoldsTheSessionExactly) {
  // N0 has a string where a list belongs, and N1 holds a number, an upper-case form and a padded
  // form, none of which match. N2 matches after a null entry, and N3 would match too but comes
  // later.
  const std::vector<Json> nodes = {
      Json{{"id", "N0"}, {"sessions", " " + kSess}},
      Json{{"id", "N1"}, {"sessions", Json::array({7, "0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F9", " " + kSess})}},
      Json{{"id", "N2"}, {"sessions", Json::array({nullptr, kSess})}},
      Json{{"id", "N3"}, {"sessions", Json::array({kSess})}},
  };
  World w;
  ASSERT_OK(w.stage(codex_row(), true, false, true, &nodes));
  // Index 2 is N2, the first of the two exact matches.
  EXPECT_EQ(w.staged.at("w1").ledger, nodes[2]);
  World none;
  ASSERT_OK(none.stage(codex_row(), true, false, true, nullptr));
  EXPECT_EQ(none.staged.at("w1").ledger, std::nullopt);
}

TEST(StageRetirement, OpenWorkOfTheSessionRefusesUnlessWaived) {
  auto open = [](std::string sid) {
    return Json{{"phase", "execute"}, {"harness", "codex"}, {"session_id", sid}, {"started_at", "2026-01-01T00:00:00Z"}};
  };
  // Both nodes have open work for one session. N1 writes the id in upper case with outer spaces,
  // so finding it first shows that the lookup ignores those differences.
  graph_test::seed({Json{{"id", "N1"}, {"status", "in_progress"}, {"sessions", Json::array({open("  0E1D2C3B-4A59-6877-8695-A4B3C2D1E0F9 ")})}},
                    Json{{"id", "N2"}, {"status", "in_progress"}, {"sessions", Json::array({open(kSess)})}}});
  struct Case {
    const char* name;
    std::optional<std::string> sid;
    bool waived;
    std::optional<RK> refused;
    std::string text;
  };
  // In the last case the graph check lets the row through, and the refusal comes one step later,
  // from building the receipt.
  const Case cases[] = {
      {"case and space differ, several nodes: the first", kSess, false, RK::OpenWork, "N1"},
      {"waived", kSess, true, std::nullopt, ""},
      {"another session", "1e1d2c3b-4a59-6877-8695-a4b3c2d1e0f9", false, std::nullopt, ""},
      // No session id looks up the empty key, which holds nothing; the receipt then refuses.
      {"no session id", std::nullopt, false, RK::ReceiptFailed, "missing harness session identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto row = codex_row();
    row.harness_session_id = c.sid;
    // A dry run with stop evidence leaves only the graph check and the receipt building able to
    // refuse, so no callback answer can blur the result.
    auto got = w.stage(row, true, false, c.waived);
    if (!c.refused) {
      EXPECT_TRUE(got) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.refused);
    EXPECT_EQ(got.error().text, c.text);
  }
}

// This is a live run without the waiver, so a write or a stop would be possible if the graph were
// read too late.
TEST(StageRetirement, AnUnreadableGraphRefusesBeforeAnyReceipt) {
  write_file(fs::path(std::getenv("JIV_STATE_DIR")) / "graph.db", "this is not a database\n");
  // Checks the fixture on its own first, so a graph that still opens is not mistaken for a staging
  // error.
  ASSERT_FALSE(read_graph_entries(paths::AgentsHome::from_env())) << "the fixture must break the graph";
  World w;
  auto got = w.stage(codex_row(), false, false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RK::GraphUnreadable);
  EXPECT_EQ(got.error().text, "");
  EXPECT_EQ(w.effects(), 0);
  EXPECT_FALSE(fs::exists(receipts_dir()));
}

TEST(StageRetirement, LiveStopsAndEffectsByTheFirstRuleThatApplies) {
  // Sets the substrate and the mux reference together; without both, the case could not show which
  // of the two rules wins.
  auto pane = [] {
    auto r = codex_row();
    r.substrate = "pane";
    r.mux = state::MuxRef{"s", 3};
    return r;
  };
  auto mux = [] {
    auto r = codex_row();
    r.mux = state::MuxRef{"s", 3};
    return r;
  };
  // The substrate decides the wording of the stop: unset makes a background session named by its
  // session id, "headless" makes a worker named by its pid.
  auto claude = [](std::optional<std::string> substrate, std::optional<uint32_t> pid) {
    auto r = codex_row();
    r.harness = "claude";
    r.substrate = std::move(substrate);
    r.pid = pid;
    return r;
  };
  auto plain_pid = [] {
    auto r = codex_row();
    r.pid = 42;
    return r;
  };
  // The first of these lets the staging go on although nothing was removed; the other two must
  // refuse.
  const CascadeOutcome absent{CascadeOutcome::Kind::ConfirmedAlreadyAbsent, "gone before"};
  const CascadeOutcome kept{CascadeOutcome::Kind::Kept, "roster unread"};
  const CascadeOutcome failed{CascadeOutcome::Kind::Failed, "archive refused"};
  struct Case {
    const char* name;
    state::RegistryEntry row;
    std::function<void(World&)> set;
    std::optional<RK> refused;
    std::string text;
    std::vector<std::string> ops;  ///< the receipt's effects, without the resume evidence
    int panes, kills, stops;
  };
  // The expected text has no colon, so the empty detail of the default answers has to be recorded
  // as no detail at all.
  const std::string na = "mux-member=not-applicable";
  // The length of each effect list tells where a case stopped: one entry for a refused stop, two
  // for a refused surface, three for a refused mux member or a full run. The three counters at the
  // end show that exactly one kind of stop was asked.
  const std::vector<Case> cases = {
      {"a pane row stops through its pane, whatever its mux reference", pane(), [](World&) {}, std::nullopt, "",
       {"native-stop=confirmed-removed:pid 5 gone", "active-surface=confirmed-removed", na}, 1, 0, 0},
      {"a pane stop that does not confirm", pane(),
       [](World& w) { w.pane_answer = {"pid 5 is alive and not provably ours", false}; }, RK::StopNotConfirmed,
       "pid 5 is alive and not provably ours", {"native-stop=failed:pid 5 is alive and not provably ours"}, 1, 0, 0},
      {"a killed mux pane", mux(), [](World&) {}, std::nullopt, "",
       {"native-stop=confirmed-removed:mux pane s:3 killed", "active-surface=confirmed-removed", na}, 0, 1, 0},
      {"an absent mux pane confirms", mux(), [](World& w) { w.kill_answer = Result<bool, std::string>(false); }, std::nullopt, "",
       {"native-stop=confirmed-removed:mux pane s:3 already absent", "active-surface=confirmed-removed", na}, 0, 1, 0},
      {"a failed kill", mux(), [](World& w) { w.kill_answer = Err(std::string("server down")); },
       RK::StopNotConfirmed, "mux pane s:3 kill failed: server down",
       {"native-stop=failed:mux pane s:3 kill failed: server down"}, 0, 1, 0},
      {"a headless Claude row through the worker stop", claude("headless", 42), [](World&) {}, std::nullopt, "",
       {"native-stop=confirmed-removed:worker socket stop ran; pid 42", "active-surface=confirmed-removed", na}, 0, 0, 1},
      {"a background Claude row", claude(std::nullopt, 42), [](World&) {}, std::nullopt, "",
       {"native-stop=confirmed-removed:claude session ended; session " + kSess, "active-surface=confirmed-removed", na},
       0, 0, 1},
      {"a worker row without a pid", codex_row(), [](World&) {}, std::nullopt, "",
       {"native-stop=confirmed-removed:worker socket stop ran", "active-surface=confirmed-removed", na}, 0, 0, 1},
      {"a worker row with a pid", plain_pid(), [](World&) {}, std::nullopt, "",
       {"native-stop=confirmed-removed:worker socket stop ran; pid 42", "active-surface=confirmed-removed", na}, 0, 0, 1},
      {"a stop the callback does not confirm", plain_pid(), [](World& w) { w.stop_answer = false; },
       RK::StopNotConfirmed, "the stop did not confirm; row kept for retry", {"native-stop=failed"}, 0, 0, 1},
      {"an already absent surface goes on", codex_row(), [&](World& w) { w.surface_answer = absent; }, std::nullopt, "",
       {"native-stop=confirmed-removed:worker socket stop ran", "active-surface=confirmed-already-absent:gone before", na},
       0, 0, 1},
      {"a kept surface refuses", codex_row(), [&](World& w) { w.surface_answer = kept; }, RK::EffectNotConfirmed,
       "the native active-surface removal did not confirm",
       {"native-stop=confirmed-removed:worker socket stop ran", "active-surface=kept:roster unread"}, 0, 0, 1},
      {"a failed surface refuses", codex_row(), [&](World& w) { w.surface_answer = failed; }, RK::EffectNotConfirmed,
       "the native active-surface removal did not confirm",
       {"native-stop=confirmed-removed:worker socket stop ran", "active-surface=failed:archive refused"}, 0, 0, 1},
      {"a failed mux member refuses", codex_row(), [&](World& w) { w.member_answer = failed; },
       RK::EffectNotConfirmed, "the mux member retirement did not confirm: archive refused",
       {"native-stop=confirmed-removed:worker socket stop ran", "active-surface=confirmed-removed",
        "mux-member=failed:archive refused"},
       0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Rows with the same harness and session id share one receipt path, so a file left by an
    // earlier case could pass for this one's.
    fs::remove_all(receipts_dir(), ec);
    World w;
    // Must come before the staging, since the callbacks hand out whatever answers the World holds
    // when they are called.
    c.set(w);
    auto got = w.stage(c.row, false, false);
    EXPECT_EQ(w.panes, c.panes);
    EXPECT_EQ(w.kills, c.kills);
    EXPECT_EQ(w.stops, c.stops);
    // Read after refusals as well: the receipt must be there with the failing effect as its last
    // entry.
    auto disk = on_disk(c.row);
    ASSERT_TRUE(disk) << "the receipt is on disk whatever the outcome";
    std::vector<std::string> want = c.ops;
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.refused);
      EXPECT_EQ(got.error().text, c.text);
      EXPECT_TRUE(w.staged.empty());
      // A refusal ends the staging at its step: nothing after it is tried.
      EXPECT_EQ(w.surfaces, c.ops.size() > 1 ? 1 : 0);
    } else {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(got->note, std::nullopt);
      ASSERT_EQ(w.staged.count("w1"), 1u);
      // The staged receipt and the file must list the same effects, which holds only if the last
      // write follows the last effect.
      EXPECT_EQ(ops_of(w.staged.at("w1").effects), ops_of(disk->effects));
      // The codex receipt has a resume form but no transcript on disk. The row is staged all the
      // same, so this effect does not gate the retirement.
      want.push_back("resume-evidence=failed:no-transcript");
    }
    EXPECT_EQ(ops_of(disk->effects), want);
  }
}

TEST(StageRetirement, AReceiptThatCannotBeWrittenStopsEverythingFirst) {
  // A plain file at that path keeps the directory from being created, so the very first write
  // fails. Zero effects then shows that the write comes before the stop.
  write_file(receipts_dir(), "a file where the receipts directory goes\n");
  World w;
  auto got = w.stage(codex_row(), false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RK::ReceiptFailed);
  EXPECT_EQ(got.error().text.rfind("receipt did not persist: ", 0), 0u) << got.error().text;
  EXPECT_EQ(w.effects(), 0);
}

TEST(StageRetirement, StagingANameAgainReplacesItsReceipt) {
  World w;
  receipt::ReapReceipt old;
  old.row_name = "w1";
  old.short_id = "stale";
  // The old entry has the key the new staging will use, and its short id gives it away if any part
  // of it survives.
  w.staged["w1"] = old;
  ASSERT_OK(w.stage(codex_row(), false, false));
  ASSERT_EQ(w.staged.size(), 1u);
  EXPECT_EQ(w.staged.at("w1").short_id, "");
  EXPECT_EQ(w.staged.at("w1").harness_session_id, kSess);
  // The four effects are the native stop, the active surface, the mux member and the resume
  // evidence.
  EXPECT_EQ(w.staged.at("w1").effects.size(), 4u);
}

TEST(ResumeEvidence, ReadsTheReceiptsTranscriptsOnDisk) {
  const fs::path there = tree() / "t" / "there.jsonl";
  write_file(there, "{}\n");
  std::error_code ec;
  // Two links are made, one to a real file and one to nothing, because the check follows links to
  // their target.
  fs::create_symlink(there, tree() / "t" / "link.jsonl", ec);
  ASSERT_FALSE(ec);
  fs::create_symlink(tree() / "t" / "nowhere", tree() / "t" / "dangling.jsonl", ec);
  ASSERT_FALSE(ec);
  const std::string missing = (tree() / "t" / "missing.jsonl").string();
  struct Case {
    const char* name;
    bool argv;
    std::optional<Json> locator;
    const char* outcome;
    const char* detail;
  };
  // In the second case the number 5 is skipped as no string, the missing path as an error, and the
  // third entry confirms. The first case has a transcript on disk and still fails, since the
  // resume form is checked before it.
  const Case cases[] = {
      {"no resume form whatever the transcripts", false, Json{{"transcripts", Json::array({there.string()})}}, "failed",
       "no-resume-form"},
      {"a later readable path after skipped ones", true,
       Json{{"transcripts", Json::array({5, missing, there.string()})}}, "confirmed-removed", "transcript-present"},
      {"a link to a file counts", true, Json{{"transcripts", Json::array({(tree() / "t" / "link.jsonl").string()})}},
       "confirmed-removed", "transcript-present"},
      {"a dangling link does not", true,
       Json{{"transcripts", Json::array({(tree() / "t" / "dangling.jsonl").string()})}}, "failed", "no-transcript"},
      {"transcripts gone", true, Json{{"transcripts", Json::array({missing})}}, "failed", "no-transcript"},
      {"transcripts not a list", true, Json{{"transcripts", there.string()}}, "failed", "no-transcript"},
      {"no locator", true, std::nullopt, "failed", "no-transcript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receipt::ReapReceipt r;
    // Only whether the command is empty matters to the function under test, not its words.
    if (c.argv) r.resume_argv = {"codex", "resume", kSess};
    r.native_locator = c.locator;
    auto e = resume_evidence_effect(r);
    EXPECT_EQ(e.op, "resume-evidence");
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.detail, c.detail);
    // The time varies, so the test asks only that one was set.
    EXPECT_FALSE(e.at.empty());
  }
}

TEST(MuxPaneKillStop, WordsEachAnswerOfTheKill) {
  const state::MuxRef ref{"main", 12};
  struct Case {
    Result<bool, std::string> answer;
    const char* detail;
    bool confirmed;
  };
  // The three possible answers of a kill are true, false and an error. The first two both confirm
  // and differ in wording alone.
  const Case cases[] = {{true, "mux pane main:12 killed", true},
                        {false, "mux pane main:12 already absent", true},
                        {Err(std::string("mux pane kill timed out")), "mux pane main:12 kill failed: mux pane kill timed out", false}};
  for (const auto& c : cases) {
    // Records the arguments of each call, so the comparison below proves a single kill with
    // session and pane passed on unchanged.
    std::vector<std::pair<std::string, std::uint64_t>> asked;
    auto got = mux_pane_kill_stop(ref, [&](const std::string& s, std::uint64_t p) {
      asked.emplace_back(s, p);
      return c.answer;
    });
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.confirmed, c.confirmed);
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::uint64_t>>{{"main", 12}}));
  }
}

// The sweep's own stop, by the first rule that applies: the Claude stop (which
// confirms nothing yet), the mux pane kill through `jiv`, else the worker stop
// on its own thread, which a worker whose socket is gone confirms at once.
TEST(StopRowProcess, EachRowGoesToItsOwnStop) {
  const fs::path home = tree() / "home";
  const fs::path bin = tree() / "bin" / "jiv";
  // The short id defaults to a plain word, so only the case about a bad worker id has to supply
  // its own.
  auto with = [](std::optional<std::string> harness, std::optional<std::string> substrate,
                 std::optional<state::MuxRef> mux, std::string short_id = "ab12") {
    state::RegistryEntry r;
    r.name = "w1";
    r.short_id = std::move(short_id);
    r.harness = std::move(harness);
    r.substrate = std::move(substrate);
    r.mux = std::move(mux);
    return r;
  };
  struct Case {
    const char* name;
    state::RegistryEntry row;
    std::string jiv;  ///< the stand-in's body
    bool want;
    bool asks_mux;
  };
  // Each script appends its arguments to a file named after itself, which later tells whether the
  // pane kill was run at all. The absent and refused variants both exit with an error, and the
  // message about a missing pane is what sets the absent one apart.
  const std::string killed = "echo \"$@\" >> \"$0.args\"; exit 0";
  const std::string absent = "echo \"$@\" >> \"$0.args\"; echo 'error: No such pane: 3' >&2; exit 1";
  const std::string refused = "echo \"$@\" >> \"$0.args\"; echo 'permission denied' >&2; exit 2";
  // The second case is a Claude row without a substrate, yet its mux reference sends it to the
  // pane kill. The last case shows that a worker id with a path in it is not confirmed, where a
  // missing socket is.
  const Case cases[] = {
      {"a background Claude row the supervisor's roster no longer lists", with("claude", std::nullopt, std::nullopt),
       killed, true, false},
      {"a killed pane", with("claude", std::nullopt, state::MuxRef{"s", 3}), killed, true, true},
      {"an absent pane", with("codex", "pane", state::MuxRef{"s", 3}), absent, true, true},
      {"a refused kill", with("codex", std::nullopt, state::MuxRef{"s", 3}), refused, false, true},
      {"a headless Claude worker whose socket is gone", with("claude", "headless", std::nullopt), killed, true, false},
      {"a worker whose socket is gone", with("codex", std::nullopt, std::nullopt), killed, true, false},
      {"a worker id that is no path component", with("codex", std::nullopt, std::nullopt, "../x"), killed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The scripts append, so arguments left from an earlier case would make this one look as if it
    // had asked the mux.
    fs::remove(tree() / "bin" / "jiv.args", ec);
    write_file(bin, "#!/bin/sh\n" + c.jiv + "\n");
    // The script must be executable, or the pane kill could not start it.
    fs::permissions(bin, fs::perms::owner_all);
    // A supervisor directory with no roster in it: no background session is listed.
    testing::EnvScope env({{"JIV_BIN", bin.string()}, {"JIV_CLAUDE_DAEMON_DIR", (tree() / "daemon").string()}});
    EXPECT_EQ(stop_row_process(home, c.row), c.want);
    EXPECT_EQ(fs::exists(tree() / "bin" / "jiv.args"), c.asks_mux);
    if (c.asks_mux) {
      // Comparing the whole file proves one call only, with the session "s" given as the server
      // and pane 3 as the last argument.
      EXPECT_EQ(testing::read_file(tree() / "bin" / "jiv.args"), "mux pane kill --server s 3\n");
    }
  }
}

}  // namespace
}  // namespace jiv::gc_sweep::stage_tests
