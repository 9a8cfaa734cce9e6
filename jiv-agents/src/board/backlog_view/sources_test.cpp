// The board's two outside readers against the `jiv-agents` stand-in (its claim
// sweep and its snapshot door), and the sweep of the real `jiv-agents`.

#include "board/backlog_view/sources.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testkit/test_env.h"

namespace jiv::backlog_view {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;
using Knobs = std::map<std::string, std::optional<std::string>>;

Knobs stand_in(Knobs knobs) {
  knobs["JIV_AGENTS_BIN"] = testing::fake_bin("jiv-agents").string();
  knobs["JIV_FAKE_DIR"] = (testing::tree() / "fake").string();
  return knobs;
}

// The claim on n-2 is "suspect" and not "live", so it must not appear in the overlay.
TEST(ClaimSweep, TheSweepsLiveNodeClaims) {
  testing::write_file(testing::tree() / "fake" / "answers" / "claim-sweep",
                      R"({"claims":[{"key":"node:n-1","state":"live","holder":"ada"},)"
                      R"({"key":"node:n-2","state":"suspect","holder":"bo"}]})");
  EnvScope env(stand_in({}));
  EXPECT_EQ(run_claim_sweep(), (LiveClaims{{"n-1", "ada"}}));
}

TEST(ClaimSweep, ASlowFailingOrUnreadableSweepGivesNothing) {
  // Each case breaks one step: the time limit, with 3000 ms against 800, the exit code, the parse,
  // the shape of the list, or starting the program at all.
  struct Case {
    Knobs knobs;
    const char* why;
  } cases[] = {
      {{{"FAKE_CLAIM_SWEEP_DELAY_MS", "3000"}}, "past 800 ms"},
      {{{"FAKE_CLAIM_SWEEP_EXIT", "1"}}, "a non-zero exit"},
      {{{"FAKE_CLAIM_SWEEP_GARBAGE", "not json"}}, "not JSON"},
      {{{"FAKE_CLAIM_SWEEP_GARBAGE", "[]"}}, "no claim list"},
      {{{"JIV_AGENTS_BIN", (testing::tree() / "missing").string()}}, "no program"},
  };
  for (const auto& c : cases) {
    Knobs knobs = stand_in({});
    for (const auto& [k, v] : c.knobs) knobs[k] = v;
    EnvScope env(knobs);
    EXPECT_FALSE(run_claim_sweep()) << c.why;
  }
}

// An empty claims directory must give an empty map, which releases every card, and not the missing
// value that stands for a failed sweep.
TEST(ClaimSweep, TheRealSweepOfAnEmptyClaimsRootHasNoClaims) {
  EnvScope env({{"JIV_AGENTS_BIN", testing::bin("jiv-agents").string()},
                {"JIV_CLAIMS_ROOT", (testing::tree() / "claims").string()}});
  fs::create_directories(testing::tree() / "claims");
  EXPECT_EQ(run_claim_sweep(), LiveClaims{});
}

TEST(Snapshot, TheDoorIsAskedForTheSnapshotAndItsJsonKept) {
  // The "errors" member is there to show that the text is handed on whole, with the fields the
  // cards do not need.
  const std::string doc = R"({"entries":[{"id":"n-1","status":"ready"}],"errors":["stale"]})";
  testing::write_file(testing::tree() / "fake" / "answers" / "backlog-get", doc);
  EnvScope env(stand_in({}));
  EXPECT_EQ(read_snapshot(), doc) << "the stand-in refuses any other request";
  // Pins the length of the request, which is sent without a line end.
  EXPECT_EQ(kSnapshotRequest.size(), 38u);
}

TEST(Snapshot, AFailingDoorOrTextThatIsNotJsonGivesNothing) {
  // The first case prints valid JSON and exits with 1, so only the exit code can reject it. The
  // second ends in the middle of an object, as a cut-off answer would.
  struct Case {
    Knobs knobs;
    const char* why;
  } cases[] = {
      {{{"FAKE_BACKLOG_GET_EXIT", "1"}, {"FAKE_BACKLOG_GET_STDOUT", "{}"}}, "a non-zero exit"},
      {{{"FAKE_BACKLOG_GET_GARBAGE", "{\"entries\":"}}, "not JSON"},
      {{{"JIV_AGENTS_BIN", (testing::tree() / "missing").string()}}, "no program"},
  };
  for (const auto& c : cases) {
    Knobs knobs = stand_in({});
    for (const auto& [k, v] : c.knobs) knobs[k] = v;
    EnvScope env(knobs);
    EXPECT_FALSE(read_snapshot()) << c.why;
  }
}

}  // namespace
}  // namespace jiv::backlog_view
