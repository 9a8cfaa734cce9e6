// The batch-lane verdict: the counting of each batch event, the verdict rule,
// and the project journal read from both its file and its store.
#include "backlog/triage_health/batch_verdict.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_health/journal_lines.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"

namespace jiv::backlog::triage_health {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

// One ship event as a journal line. The outcomes are JSON text placed inside the stdout string,
// and dump escapes them, so the code under test has to parse twice, as it does for a real event.
std::string ship(const std::string& outcomes) {
  Json e{{"ts", "2026-01-01T00:00:00Z"}, {"type", "active_backlog_batch_ship"}, {"source", "active-backlog"},
         {"data", {{"stdout", "{\"shipped\":" + outcomes + "}"}}}};
  return e.dump();
}
// The count is given as JSON text so that a case can supply a negative, fractional, oversized or
// quoted value; null leaves the key out altogether.
std::string abandon(const std::string& detail, const char* count_json) {
  Json data{{"detail", detail}};
  if (count_json) data["member_count"] = Json::parse(count_json);
  return Json{{"ts", "2026-01-01T00:00:01Z"}, {"type", "active_backlog_batch_abandon"}, {"source", "active-backlog"},
              {"data", data}}
      .dump();
}
// The member names are filler, since the tally looks only at the length of the array.
std::string batch(const char* action, int members) {
  Json m = Json::array();
  for (int i = 0; i < members; ++i) m.push_back("n" + std::to_string(i));
  return Json{{"action", action}, {"members", m}}.dump();
}

// Lines that do not parse are dropped, so a broken line in a case leaves its neighbours to be
// counted.
std::vector<Json> parse_lines(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const auto& l : lines)
    if (auto j = json_text::parse(l)) out.push_back(*j);
  return out;
}

TEST(BatchVerdict, CountsAndVerdicts) {
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    BatchTally want;
    const char* verdict;  // nullptr: no verdict
  };
  const std::string s3 = batch("shipped", 3), s5 = batch("shipped", 5), a2 = batch("abandoned", 2);
  // The expected tally lists shipped, abandoned, saved, lost. In the member count case five
  // abandons are counted but only the 4 adds to lost: the negative, the value above INT64_MAX, the
  // fraction and the text each count as 0. Lost 4 then exceeds saved 0 with a share of 5 out of 5,
  // which disables batching.
  for (const Case& c : std::vector<Case>{
           {"no batch events", {R"({"type":"other","data":{}})"}, {}, nullptr},
           {"one shipped batch of three", {ship("[" + s3 + "]")}, {1, 0, 2, 0}, "keep-v1"},
           {"five shipped, two abandoned: 1.6 < 2", {ship("[" + s5 + "," + a2 + "]")}, {1, 1, 4, 2}, "build-wave4"},
           {"eleven shipped, four abandoned: 10 x 0.4 = 4",
            {ship("[" + batch("shipped", 11) + "]"), ship("[" + batch("abandoned", 4) + "]")},
            {1, 1, 10, 4},
            "keep-v1"},
           {"two abandoned of three, one shipped of two",
            {ship("[" + batch("abandoned", 3) + "," + batch("abandoned", 3) + "," + batch("shipped", 2) + "]")},
            {1, 2, 1, 6},
            "disable-batching"},
           {"a share of exactly one half is not disable",
            {ship("[" + batch("abandoned", 3) + "," + batch("shipped", 2) + "]")},
            {1, 1, 1, 3},
            "build-wave4"},
           {"an ok abandon without a member count", {abandon("ok", nullptr)}, {0, 1, 0, 0}, "keep-v1"},
           {"abandon member counts: integer, negative, too large, fraction, text",
            {abandon("ok", "4"), abandon("ok", "-3"), abandon("ok", "18446744073709551615"), abandon("ok", "2.5"),
             abandon("ok", "\"7\"")},
            {0, 5, 0, 4},
            "disable-batching"},
           {"an abandon that did not succeed", {abandon("failed", "9")}, {}, nullptr},
           {"stdout not JSON, no shipped array, not a text",
            {R"({"type":"active_backlog_batch_ship","data":{"stdout":"not json"}})",
             R"({"type":"active_backlog_batch_ship","data":{"stdout":"{\"shipped\":{}}"}})",
             R"({"type":"active_backlog_batch_ship","data":{"stdout":7}})",
             R"({"type":"active_backlog_batch_ship"})"},
            {},
            nullptr},
           {"an empty shipped batch, an unknown action and no members array",
            {ship(R"([{"action":"shipped","members":[]},{"action":"merged","members":[1,2]},{"action":"abandoned"}])")},
            {1, 1, 0, 0},
            "keep-v1"},
           {"the payload is only data, and a type must be text",
            {R"({"type":"active_backlog_batch_abandon","payload":{"detail":"ok","member_count":2}})",
             R"({"type":5,"data":{"detail":"ok","member_count":2}})"},
            {},
            nullptr},
           {"a line that is not JSON among valid ones", {"{broken", ship("[" + s3 + "]"), ""}, {1, 0, 2, 0},
            "keep-v1"},
       }) {
    BatchTally t = tally_batches(parse_lines(c.lines));
    EXPECT_EQ(t.shipped, c.want.shipped) << c.why;
    EXPECT_EQ(t.abandoned, c.want.abandoned) << c.why;
    EXPECT_EQ(t.saved, c.want.saved) << c.why;
    EXPECT_EQ(t.lost, c.want.lost) << c.why;
    auto v = batch_verdict_of(t);
    // The absence of a verdict is checked separately, as it differs from every verdict text.
    if (c.verdict)
      EXPECT_EQ(v.value_or("<none>"), c.verdict) << c.why;
    else
      EXPECT_FALSE(v) << c.why;
  }
}

// Runs each test from inside a project directory, because batch_verdict without a project finds
// its journal through the working directory. That directory is state of the whole process, so the
// old one is saved first and restored afterwards.
class BatchJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    was_ = fs::current_path();
    fs::create_directories(root() / ".jiv");
    fs::current_path(root());
  }
  void TearDown() override { fs::current_path(was_); }
  static fs::path root() { return jiv::testing::tree() / "proj"; }
  static fs::path journal() { return root() / ".jiv" / "events.jsonl"; }
  fs::path was_;
};

TEST_F(BatchJournal, NoJournalGivesNoVerdict) { EXPECT_FALSE(batch_verdict(std::nullopt)); }

TEST_F(BatchJournal, ReadsTheFileWithCrlfAndALastLineWithoutEnding) {
  // Both events must be read to get this verdict. The abandon alone would give "disable-batching"
  // and the ship alone "keep-v1"; together they make lost 3, saved 1 and a share of exactly one
  // half.
  jiv::testing::write_file(journal(), "garbage\r\n" + ship("[" + batch("abandoned", 3) + "]") + "\r\n" +
                                          ship("[" + batch("shipped", 2) + "]"));
  EXPECT_EQ(batch_verdict(std::nullopt).value_or("<none>"), "build-wave4");
}

// The batch events are not types the store takes, so the store road is shown
// with an event it does take: the reading is the same for every type.
TEST_F(BatchJournal, StoreRowsAndFileLinesEachEventOnce) {
  const std::string both = R"({"ts":"2026-01-01T00:00:00Z","type":"advance_failed","source":"backlog","data":{"n":1}})";
  const std::string store_only =
      R"({"ts":"2026-01-01T00:00:02Z","type":"advance_failed","source":"backlog","data":{"n":2}})";
  for (const auto& line : {both, store_only}) {
    auto r = event_store::append_envelope(journal(), line);
    ASSERT_TRUE(r) << r.error().message();
  }
  const std::string file_only = abandon("ok", "2");
  // One event is in both places, one is only in the store and one only in the file, where the
  // shared line also appears twice.
  jiv::testing::write_file(journal(), both + "\n" + file_only + "\n" + both + "\n");
  auto events = journal_events(journal());
  // Five records collapse to three events. The abandon comes last although its timestamp lies
  // between the two store rows, so the rows of the store come first and are not merged with the
  // file by time.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"]["n"], 1);
  EXPECT_EQ(events[1]["data"]["n"], 2);
  EXPECT_EQ(events[2]["type"], "active_backlog_batch_abandon");
  // The one batch event comes from the file: lost 2 against saved 0, with one abandoned of one.
  EXPECT_EQ(batch_verdict(std::nullopt).value_or("<none>"), "disable-batching");
}

// The store takes both batch events as the active backlog journals them, so a
// verdict drawn from the store alone sees what the emitter wrote.
TEST_F(BatchJournal, BatchEventsStoredThroughTheStoreGiveTheVerdict) {
  for (const auto& line : {ship("[" + batch("shipped", 2) + "]"), abandon("ok", "3")}) {
    auto r = event_store::append_envelope(journal(), line);
    ASSERT_TRUE(r) << r.error().message();
  }
  auto events = journal_events(journal());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "active_backlog_batch_ship");
  EXPECT_EQ(events[1]["type"], "active_backlog_batch_abandon");
  // lost 3 > saved 1, but one abandoned of two batches is not more than half.
  EXPECT_EQ(batch_verdict(std::nullopt).value_or("<none>"), "build-wave4");
}

// The canonical journal lies under the repository root of the working directory,
// and both folds see the events of its file and its store.
TEST_F(BatchJournal, CanonicalJournalFoldsFromFileAndStore) {
  ASSERT_EQ(std::system(("git init -q " + root().string()).c_str()), 0);
  fs::create_directories(root() / "sub");
  // Started below the root, so the path is right only if the repository root is looked up rather
  // than the working directory used as it is.
  fs::current_path(root() / "sub");
  auto path = canonical_events_path();
  ASSERT_TRUE(path);
  // Compared in canonical form because the temporary tree may be reached through a symbolic link.
  EXPECT_EQ(fs::weakly_canonical(*path), fs::weakly_canonical(journal()));
  const std::string stored =
      R"({"ts":"2026-01-01T00:00:00Z","type":"triage_applied","source":"backlog","data":{"proposed":4,"dropped":1}})";
  auto r = event_store::append_envelope(*path, stored);
  ASSERT_TRUE(r) << r.error().message();
  // The stored event is repeated in the file, so a count of one apply below shows that it was
  // folded once. The routing event exists only in the file, so its total shows that the file was
  // read as well.
  jiv::testing::write_file(*path, stored + "\n" +
                                      R"({"type":"executor_resolved","data":{"tier":"default"}})" + "\n");
  JournalFolds f = journal_folds(journal_events(*path));
  ASSERT_TRUE(f.triage_metrics);
  EXPECT_EQ((*f.triage_metrics)["applies"], 1);
  EXPECT_EQ((*f.triage_metrics)["proposed"], 4);
  ASSERT_TRUE(f.routing);
  EXPECT_EQ((*f.routing)["total"], 1);
}

}  // namespace
}  // namespace jiv::backlog::triage_health
