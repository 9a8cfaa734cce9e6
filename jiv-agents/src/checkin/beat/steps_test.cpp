/*
 * Pins down the small helper steps of a check-in beat through their visible results, with no full
 * beat run. Inputs are JSON literals, queue texts and files written under the test tree, and the
 * tables put near misses beside accepted forms so that each rule is held from both sides. Two
 * results recur: an empty optional means the source did not have the expected shape, while an
 * empty list or text means there was nothing to report. The exit status and workers line cases
 * also fix exact wording, so rewording a message means changing it here too.
 */
#include "checkin/beat/steps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/testkit/test_env.h"

namespace jiv::lead_checkin {
namespace {

namespace fs = std::filesystem;

// The type of the argument alone decides the outcome: a Json becomes an ok reading, while a
// std::string is taken as an error text. A textual value must therefore be wrapped in Json before
// it is pushed.
TEST(CheckinSteps, PushFilesValuesAndFailures) {
  std::vector<Reading> readings;
  push_reading(readings, "a", Json(1));
  push_reading(readings, "b", std::string("broke"));
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0].to_json().dump(), R"({"name":"a","ok":true,"value":1})");
  EXPECT_EQ(readings[1].to_json().dump(), R"({"name":"b","ok":false,"error":"broke"})");
}

// The flag and the manifest's queue line follow the same item rules: blanks around an item go, and
// blank items between or after commas vanish. A missing manifest and one without front matter both
// give an empty queue instead of an error.
TEST(CheckinSteps, QueueFromTheFlagAndFromTheManifest) {
  EXPECT_EQ(split_queue(" n1 , ,n2 ,n3,"), (std::vector<std::string>{"n1", "n2", "n3"}));
  EXPECT_TRUE(split_queue("").empty());

  fs::path manifest = testing::tree() / "lead.md";
  EXPECT_TRUE(manifest_queue(manifest).empty());
  testing::write_file(manifest, "---\njiv_id: \"team-a-1\"\nscope: a\nqueue: n-1, ,n-2\n---\n");
  EXPECT_EQ(manifest_queue(manifest), (std::vector<std::string>{"n-1", "n-2"}));
  testing::write_file(manifest, "no front matter\n");
  EXPECT_TRUE(manifest_queue(manifest).empty());
}

// The counter, not the answer, proves the memo: the first two calls share one resolution whether
// or not a route was found, as the optional itself is compared and an empty one is remembered too.
TEST(CheckinSteps, RouteProbeResolvesEachPairOncePerBeat) {
  RouteProbe probe(testing::tree());
  auto first = probe("medium", "p2");
  EXPECT_EQ(probe("medium", "p2"), first);
  EXPECT_EQ(probe.resolutions(), 1u);
  probe("hard", "p2");
  probe("medium", "p1");
  // Changing either half of the pair makes a new key: one resolution for medium/p2, then one each
  // for hard/p2 and medium/p1, gives 3.
  EXPECT_EQ(probe.resolutions(), 3u);
  // A new beat starts with an empty memo.
  RouteProbe next(testing::tree());
  next("medium", "p2");
  EXPECT_EQ(next.resolutions(), 1u);
}

// Only a boolean false excludes a node, so n1 goes while n2, with the text "no", and n3, with no
// mark, stay. Entries whose id is absent or not a text, such as 7, are dropped without failing the
// rest.
TEST(CheckinSteps, WhatTheBeatTakesFromTheFold) {
  Json fold = Json::parse(R"({"fold":{"name":"alpha","nodes":[
      {"id":"n1","owned":false},{"id":"n2","owned":"no"},{"id":"n3"},{"owned":true},{"id":7},{"id":"n4","owned":true}]}})");
  EXPECT_EQ(fold_team_name(fold), "alpha");
  EXPECT_EQ(owned_node_ids(fold), (std::vector<std::string>{"n2", "n3", "n4"}));
  // Each of these shapes must give no value at all; an empty id list would wrongly read as a fold
  // that was measured and owns no nodes.
  for (const char* without : {R"({"fold":{"name":5}})", R"({"fold":"x"})", R"("fold unreadable")", R"({})"}) {
    Json f = Json::parse(without);
    EXPECT_FALSE(fold_team_name(f)) << without;
    EXPECT_FALSE(owned_node_ids(f)) << without;
  }
  EXPECT_FALSE(owned_node_ids(Json::parse(R"({"fold":{"nodes":{}}})")));
}

TEST(CheckinSteps, FaqPresenceProbe) {
  fs::path dir = testing::tree() / "faqs";
  EXPECT_TRUE(faq_missing("a", dir));  // unlistable
  struct Case {
    std::string name, text;
    bool counts;
  };
  // Each near miss breaks one condition. An empty middle as in lead-.md still counts, and quotes
  // or padding around the scope are removed. In lead-y.md the first scope line decides, so the
  // later match is ignored; lead-z.md has its scope after the closing fence, lead-w.md does not
  // open with a fence, and lead-q.md holds a lone quote.
  const Case cases[] = {
      {"lead-.md", "---\nscope: \"a\"\n---\n", true},
      {"lead-x.md", "---\ntitle: t\nscope:   a  \n---\n", true},
      {"lead-y.md", "---\nscope: b\nscope: a\n---\n", false},
      {"lead-z.md", "---\ntitle: t\n---\nscope: a\n", false},
      {"lead-w.md", "title\n---\nscope: a\n---\n", false},
      {"lead.md", "---\nscope: a\n---\n", false},
      {"lead-x.txt", "---\nscope: a\n---\n", false},
      {"lead-q.md", "---\nscope: \"\n---\n", false},
  };
  for (const auto& c : cases) {
    // The folder is emptied for each case, since one matching document left from an earlier case
    // would make the probe report presence.
    fs::remove_all(dir);
    testing::write_file(dir / c.name, c.text);
    EXPECT_EQ(faq_missing("a", dir), !c.counts) << c.name << ": " << c.text;
  }
}

// A missing previous row and a ts that is not a text give the same empty result, so a first beat
// needs no special handling by the caller.
TEST(CheckinSteps, PreviousTimeStamp) {
  Json row = Json::parse(R"({"ts":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(previous_ts(&row), "2026-01-01T00:00:00Z");
  Json odd = Json::parse(R"({"ts":5})");
  EXPECT_FALSE(previous_ts(&odd));
  EXPECT_FALSE(previous_ts(nullptr));
}

TEST(CheckinSteps, ExitStatusOfTheBeat) {
  const std::string gap =
      "lead-checkin: beat ran but no lead_checkin row was journalled; jiv agents org history will not see it";
  const auto pipe = std::make_error_code(std::errc::broken_pipe);
  const auto full = std::make_error_code(std::errc::no_space_on_device);
  struct Case {
    bool wanted, emitted;
    std::optional<std::error_code> error;
    int code;
    std::string message;
  };
  // A broken pipe is forgiven only when the row was journalled; otherwise it gives 3, even if no
  // row was wanted. A full device gives 3 even with the row written. When a row is missing and the
  // write failed too, the message names the write error and not the journal gap.
  const Case cases[] = {
      {false, false, std::nullopt, 0, ""},
      {true, true, std::nullopt, 0, ""},
      {true, false, std::nullopt, 3, gap},
      {true, true, pipe, 0, ""},
      {true, false, pipe, 3, "lead-checkin: stdout write failed: " + pipe.message()},
      {false, false, pipe, 3, "lead-checkin: stdout write failed: " + pipe.message()},
      {true, true, full, 3, "lead-checkin: stdout write failed: " + full.message()},
  };
  for (const auto& c : cases) {
    Finish f = finish_checkin_text(c.wanted, c.emitted, c.error);
    EXPECT_EQ(f.code, c.code) << c.wanted << c.emitted << (c.error ? c.error->message() : "");
    EXPECT_EQ(f.message, c.message);
  }
  ::testing::internal::CaptureStderr();
  // The printing variant adds the line feed that the returned message leaves out.
  EXPECT_EQ(finish_checkin(true, false, std::nullopt), 3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), gap + "\n");
}

TEST(WatchProjection, OverdueRowsIntoTheDataAndTheWorkersLine) {
  Json rows = Json::parse(R"([{"session_id":"s1","overdue_ms":1}])");
  Json data = Json::object();
  // The failed reading placed first must be passed over, so the rows come from the first ok
  // reading of that name and not from the first one found.
  watch_projection::add_data({Reading::failed("watch_expiry", "x"), Reading::of_value("watch_expiry", {{"rows", rows}})},
                             data);
  EXPECT_EQ(data["overdue_watches"], rows);
  Json bare = Json::object();
  watch_projection::add_data({Reading::of_value("watch_expiry", Json::object())}, bare);
  EXPECT_EQ(bare["overdue_watches"], Json::array());
  Json none = Json::object();
  watch_projection::add_data({Reading::failed("watch_expiry", "x")}, none);
  EXPECT_FALSE(none.contains("overdue_watches"));

  struct Case {
    std::string watches;
    std::string suffix;
  };
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  // The expected seconds fit adding 999, held at the int64 maximum, then dividing by 1000 toward
  // zero: 1 gives 1, 1000 gives 1, 1001 gives 2 and -5000 gives -4. A row is left out when its
  // session is missing or its overdue_ms is missing, a float or beyond int64. Watches that are not
  // an array give an empty suffix.
  const Case cases[] = {
      {R"([{"session_id":"a","overdue_ms":1},{"session_id":"b","overdue_ms":1000},{"session_id":"c","overdue_ms":1001},{"session_id":"d","overdue_ms":0}])",
       ", overdue a 1s, overdue b 1s, overdue c 2s, overdue d 0s"},
      {R"([{"session_id":"a","overdue_ms":1500.0},{"session_id":"b"},{"overdue_ms":5}])", ""},
      {R"([{"session_id":"a","overdue_ms":-1},{"session_id":"b","overdue_ms":-5000}])", ", overdue a 0s, overdue b -4s"},
      {R"([{"session_id":"a","overdue_ms":)" + max + "}]", ", overdue a " + std::to_string(std::numeric_limits<std::int64_t>::max() / 1000) + "s"},
      {R"([{"session_id":"a","overdue_ms":9223372036854775808}])", ""},
      {"[]", ""},
      {R"({"session_id":"a"})", ""},
  };
  for (const auto& c : cases) {
    Json d = {{"overdue_watches", Json::parse(c.watches)}};
    EXPECT_EQ(watch_projection::workers_suffix({Reading::of_value("watch_expiry", Json::object())}, d), c.suffix)
        << c.watches;
  }
  // The data holds a valid overdue row here, yet the failed reading wins: rows are not shown as
  // current when the measurement broke.
  Json with = {{"overdue_watches", Json::parse(R"([{"session_id":"a","overdue_ms":1}])")}};
  EXPECT_EQ(watch_projection::workers_suffix({Reading::failed("watch_expiry", "x")}, with),
            ", overdue watches unmeasured");
}

}  // namespace
}  // namespace jiv::lead_checkin
