/*
 * Checks how the text and exit of a finished spawn are read, using literal output strings and no
 * child process. The receipt and cutting tests cover the shared helpers, and the tables then cover
 * the launch states and dispatch notices built on them. The journal test collects events in a
 * vector in place of a real journal.
 */
#include "mux/agents/launch_outcome.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace jiv::mux_agents::dispatch_launch {
namespace {

using proto::LaunchState;

TEST(SpawnReceipt, TakesTheLastQualifyingLine) {
  // The two receipts differ in value, so the result shows which line was taken.
  EXPECT_EQ(spawn_receipt("{\"pane_id\":1}\nnoise\n{\"pane_id\":2}\n")->at("pane_id"), 2);
  // A line that starts like an object but does not parse is skipped and leaves the earlier receipt
  // standing.
  EXPECT_EQ(spawn_receipt("{\"pane_id\":1}\n{broken\n")->at("pane_id"), 1);
  // A name alone does not qualify; it needs a short_id key beside it.
  EXPECT_FALSE(spawn_receipt("{\"name\":\"w1\"}\n"));
  // The indent and the carriage return are trimmed away, and a null short_id is enough because
  // only the key is looked for.
  EXPECT_TRUE(spawn_receipt("  {\"name\":\"w1\",\"short_id\":null}\r\n"));
  EXPECT_FALSE(spawn_receipt(""));
}

TEST(DecodeLaunchOutcome, EachOutcome) {
  const std::string gate = "spawn-gate: refused on ram (gate, exit 75): low";
  struct Case {
    const char* name;
    bool success;
    std::string out, err;
    // The whole state is compared, so a field the receipt lacks must stay unset. In the "pane as
    // text" case the wrongly typed pane_id still makes a receipt, but the state carries no pane.
    LaunchState want;
  } cases[] = {
      {"receipt", true, R"({"name":"w1","short_id":"abcd1234","pane_id":5,"seed":"submitted"})", "",
       LaunchState::launched("w1", 5, true)},
      {"seed not submitted", true, R"({"name":"w1","short_id":"a","seed":"typed"})", "", LaunchState::launched("w1", {}, false)},
      {"pane as text", true, R"({"pane_id":"5"})", "", LaunchState::launched("")},
      {"recovery", true, R"({"status":"recovery_required","pane_id":5})", "",
       LaunchState::unknown("spawn reported recovery_required: the child may exist")},
      {"recovered", true, R"({"recovered":true,"pane_id":5})", "",
       LaunchState::unknown("spawn reported recovery_required: the child may exist")},
      {"no receipt", true, "done\n", "", LaunchState::unknown("spawn exited 0 with no readable receipt")},
      {"silent failure", false, "", "", LaunchState::refused("spawn failed")},
      {"notes only", false, "", "spawn-gate note: slow\n\n", LaunchState::refused("spawn failed")},
      {"boom", false, "", "boom\n", LaunchState::refused("boom")},
      {"gate wins over later lines", false, "", gate + "\nlater trouble\n", LaunchState::refused(gate)},
      {"last stderr line", false, "", "first\n\x1b second \n", LaunchState::refused("second")},
      {"stdout when stderr is blank", false, "  out line\n", " \n", LaunchState::refused("out line")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_launch_outcome(c.success, c.out, c.err), c.want);
  }
}

TEST(Cut160, CutsOnCharacters) {
  EXPECT_EQ(cut_160(std::string(200, 'a')), std::string(160, 'a'));
  std::string wide;
  // This character takes two bytes, so 160 of them are the 320 bytes expected below, where a cut
  // by bytes would give 160.
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(cut_160(wide).size(), 320u);
  // A gate refusal line is returned early, and this shows that it is shortened too.
  EXPECT_EQ(refusal_detail("spawn-gate: refused on " + std::string(300, 'x'), "").size(), 160u);
}

TEST(NoteSpawnRefused, JournalsOnlyWhatNobodyElseDid) {
  std::vector<nlohmann::ordered_json> rows;
  const AppendEvent append = [&](const nlohmann::ordered_json& e) { rows.push_back(e); };
  const std::vector<std::string> argv = {"/bin/jiv", "agents", "spawn"};
  // Exit code 0 is never journaled, whatever stderr says.
  note_spawn_refused(argv, 0, "", "boom", append);
  // This exit is a failure, but the gate's own line in stderr means the refusal is already
  // journaled.
  note_spawn_refused(argv, 75, "", "spawn-gate: refused on ram (gate, exit 75): low\n", append);
  EXPECT_TRUE(rows.empty());
  note_spawn_refused(argv, 2, "", "boom\n", append);
  ASSERT_EQ(rows.size(), 1u);
  // The time comes from the clock, so it is replaced with a fixed value. Assigning to an existing
  // key keeps its position.
  rows[0]["ts"] = "T";
  // Comparing the dumped text also fixes the key order and shows that the program path is left out
  // of argv.
  EXPECT_EQ(rows[0].dump(),
            R"({"ts":"T","type":"agent_spawn_refused","source":"daemon","data":{"argv":["agents","spawn"],"exit_code":2,"reason":"boom"}})");
}

TEST(DispatchNotice, SuccessAndRefusalForms) {
  struct Case {
    bool success;
    // The expected notice doubles as the trace label, since the cases have no names. An empty slug
    // falls back to the node id, and with both empty the notice has no label.
    std::string out, err, node, slug, want;
  } cases[] = {
      {true, R"({"pane_id":1,"seed":"submitted"})", "", "n1", "", "dispatched n1"},
      {true, R"({"pane_id":1,"seed":"submitted"})", "", "", "", "dispatched"},
      {true, R"({"pane_id":1,"seed":"submitted","pane_observation":"unreadable"})", "", "n1", "slug",
       "dispatched slug, seed delivered, pane unreadable"},
      {true, R"({"pane_id":1})", "", "n1", "", "dispatched n1, seed unverified"},
      {true, R"({"name":"a","short_id":"b"})", "", "n1", "", "grab work failed: jiv agents spawn exited 0 with no pane receipt"},
      {false, "", "node dispatch refused: x reason=live-claim; held\n", "n1", "", "already dispatching n1"},
      {false, "", "node dispatch refused: reason=other\n", "n1", "", "grab work failed: node dispatch refused: reason=other"},
      {false, "", "node dispatch refused: reason=\n", "n1", "", "grab work failed: node dispatch refused: reason="},
      {false, "", "", "n1", "", "grab work: dispatch failed"},
      {false, "", "node dispatch refused: reason=odd\nnode dispatch refused: reason=live-claim\n", "", "",
       "grab work failed: node dispatch refused: reason=live-claim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The last row holds two refusal lines: the first decides that the node is not busy, and the
    // last one supplies the reason shown.
    EXPECT_EQ(dispatch_notice(c.success, c.out, c.err, c.node, c.slug), c.want);
  }
}

}  // namespace
}  // namespace jiv::mux_agents::dispatch_launch
