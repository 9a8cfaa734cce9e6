/*
 * Pins the tracker core's observable output: the JSON text of nodes, candidates and errors, the
 * sidecar files' lookup and content rules, and the cutoff for closed items. The sidecar tests
 * write files into the test's own tree and load them back, either by passing a root directly or
 * through the default Tracker::sidecar, which finds the root itself. JSON is mostly compared as
 * dumped text, so key order is checked along with the values.
 */
#include "tracker/core/tracker.h"

#include <stdlib.h>

#include <limits>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"

namespace fs = std::filesystem;
using jiv::json_text::compact_dumps;
using jiv::tracker::Candidate;
using jiv::tracker::Json;
using jiv::tracker::State;
using jiv::tracker::TrackerError;
using jiv::tracker::TrackerNode;
namespace sidecar = jiv::tracker::sidecar;

TEST(TrackerRecords, NodeWritesEveryKeyInOrder) {
  TrackerNode bare;
  bare.id = "N1";
  // Absent optionals must appear as null and an empty blocked_by as [], so that readers find the
  // same eight keys in each row.
  EXPECT_EQ(compact_dumps(node_json(bare)),
            R"({"id":"N1","title":null,"state":"open","parent":null,"blocked_by":[],"details":null,"url":null,"size":null})");

  // Initialised by position, so the values must follow the declaration order of TrackerNode;
  // reordering its string fields would still compile but shift the values.
  TrackerNode full{"acme/web#12", "Fix it", State::closed, "acme/web#1", {"a", "b"}, "body", "https://x/12", "3"};
  EXPECT_EQ(compact_dumps(node_json(full)),
            R"({"id":"acme/web#12","title":"Fix it","state":"closed","parent":"acme/web#1","blocked_by":["a","b"],)"
            R"("details":"body","url":"https://x/12","size":"3"})");
}

TEST(TrackerRecords, CandidateFlattensTheNodeThenItsOwnKeys) {
  Candidate ranked;
  ranked.node.id = "N1";
  ranked.priority = "p1";
  // The whole number is stored as a double, which is why the expected text reads 3.0 and not 3.
  ranked.rank = 3;
  ranked.created_at = "2024-05-01T09:30:00Z";
  EXPECT_EQ(compact_dumps(candidate_json(ranked)),
            R"({"id":"N1","title":null,"state":"open","parent":null,"blocked_by":[],"details":null,"url":null,)"
            R"("size":null,"priority":"p1","rank":3.0,"created_at":"2024-05-01T09:30:00Z","closed_at":null})");

  Candidate unranked;
  unranked.node.id = "N2";
  unranked.priority = "p2";
  // Not a timestamp on purpose: the backend's text must pass through without being parsed.
  unranked.closed_at = "yesterday";
  const Json j = candidate_json(unranked);
  EXPECT_TRUE(j.at("rank").is_null());
  EXPECT_EQ(j.at("closed_at"), "yesterday");
  // Eight node keys plus priority, rank, created_at and closed_at.
  EXPECT_EQ(j.size(), 12u);
}

// The two forms differ for NotFound: the message carries the id, while the JSON answer leaves it
// out. The other kinds give the same text in both.
TEST(TrackerRecords, ErrorValuesAndTexts) {
  struct Case {
    TrackerError error;
    const char* text;
    const char* answer;
  };
  const Case cases[] = {
      {TrackerError::not_found("x"), "not found: x", R"({"not_found":true})"},
      {TrackerError::backend("gh timed out: gh issue list"), "gh timed out: gh issue list",
       R"({"error":"gh timed out: gh issue list"})"},
      {TrackerError::invalid("read needs an id"), "read needs an id", R"({"error":"read needs an id"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(compact_dumps(error_value(c.error)), c.answer) << c.text;
  }
}

TEST(SidecarStore, RootLiesUnderTheStateRootElseUnderTheWorkingDirectory) {
  const fs::path state = jiv::testing::tree() / "state";
  setenv("JIV_STATE_DIR", state.c_str(), 1);
  EXPECT_EQ(sidecar::root(jiv::testing::tree()), state / "sidecar");
  // Without a state directory and without a home there is no state root at all.
  unsetenv("JIV_STATE_DIR");
  unsetenv("HOME");
  // The fallback is relative to the process's working directory, not to the directory passed in.
  EXPECT_EQ(sidecar::root(jiv::testing::tree()), fs::path(".") / "sidecar");
}

TEST(SidecarStore, FileIsNamedByTheEncodedId) {
  const fs::path root = jiv::testing::tree() / "sidecar";
  // The name is the encoded id: "/" becomes %2F and "#" becomes %23, so one id maps to a single
  // file name with no subdirectory.
  jiv::testing::write_file(root / "acme%2Fweb%2312.json", R"({"pr_number": 7})");
  ASSERT_OK_AND_ASSIGN(Json got, sidecar::load(root, "acme/web#12"));
  EXPECT_EQ(compact_dumps(got), R"({"pr_number":7})");
  // The id cannot reach outside the root: its separators are encoded.
  jiv::testing::write_file(jiv::testing::tree() / "escape.json", R"({"plan_path": "x"})");
  // Joined unencoded, this id would name the file just written and return its plan_path. The
  // encoded name matches no file, so the result is an empty object.
  ASSERT_OK_AND_ASSIGN(Json outside, sidecar::load(root, "../escape"));
  EXPECT_EQ(outside, Json::object());
}

// Separates the quiet outcomes from the failing ones: a missing file or valid JSON that is not an
// object gives {}, while text that does not parse, including an empty file, is an error.
TEST(SidecarStore, ContentCases) {
  struct Case {
    const char* name;
    const char* content;  ///< null: no file
    const char* want;     ///< null: an error
  };
  const Case cases[] = {
      {"no file", nullptr, "{}"},
      {"id dropped, file order kept", R"({"zeta": 1, "id": "other", "plan_path": "p.md", "alpha": null})",
       R"({"zeta":1,"plan_path":"p.md","alpha":null})"},
      {"an array", R"([1, 2])", "{}"},
      {"a string", R"("plan")", "{}"},
      {"not JSON", "{plan_path", nullptr},
      {"empty file", "", nullptr},
  };
  const fs::path root = jiv::testing::tree() / "sidecar";
  for (const auto& c : cases) {
    // The rows share one file name, so the previous row's content must go first; otherwise the
    // rows without content would depend on table order.
    fs::remove(root / "N1.json");
    if (c.content) jiv::testing::write_file(root / "N1.json", c.content);
    auto got = sidecar::load(root, "N1");
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, TrackerError::Kind::Backend) << c.name;
      EXPECT_EQ(got.error().message().rfind("sidecar unreadable for N1: ", 0), 0u) << got.error().message();
      // Text beyond the prefix shows that the parser's own reason was appended.
      EXPECT_GT(got.error().message().size(), std::string("sidecar unreadable for N1: ").size()) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(compact_dumps(*got), c.want) << c.name;
  }
}

TEST(SidecarStore, AFileThatCannotBeReadFails) {
  const fs::path root = jiv::testing::tree() / "sidecar";
  // A directory in the file's place exists, so it passes the missing-file check and fails only at
  // the read, which accepts regular files. Unlike cleared permission bits, this also fails when
  // the tests run as root.
  fs::create_directories(root / "N1.json");
  auto got = sidecar::load(root, "N1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message().rfind("sidecar unreadable for N1: ", 0), 0u) << got.error().message();
}

namespace {

// Only the default sidecar matters here; the other operations are never called.
class SidecarOnlyTracker : public jiv::tracker::Tracker {
 public:
  std::string_view name() const override { return "github"; }
  jiv::Result<TrackerNode, TrackerError> read(std::string_view id) const override {
    return jiv::Err(TrackerError::not_found(std::string(id)));
  }
  jiv::Result<std::vector<Candidate>, TrackerError> list_open() const override { return std::vector<Candidate>{}; }
  jiv::Result<std::vector<Candidate>, TrackerError> list_closed_since(std::uint32_t) const override {
    return std::vector<Candidate>{};
  }
  jiv::Result<void, TrackerError> close(std::string_view) const override { return {}; }
};

}  // namespace

// Covers the whole default path: working directory, state root, encoded file name, then load. No
// root is passed, so the file must lie where the state root resolves in the test environment,
// home/.jiv in the test's tree.
TEST(SidecarStore, DefaultSidecarReadsTheWorkingDirectorysStateRoot) {
  const fs::path state = jiv::testing::tree() / "home/.jiv";
  jiv::testing::write_file(state / "sidecar/acme%2Fweb%2312.json", R"({"id": "x", "plan_path": "plans/a.md"})");
  SidecarOnlyTracker t;
  ASSERT_OK_AND_ASSIGN(Json got, t.sidecar("acme/web#12"));
  EXPECT_EQ(compact_dumps(got), R"({"plan_path":"plans/a.md"})");
  ASSERT_OK_AND_ASSIGN(Json none, t.sidecar("acme/web#13"));
  EXPECT_EQ(none, Json::object());
}

TEST(ClosedWindow, CutoffAndTheClocksRange) {
  using Clock = std::chrono::system_clock;
  using jiv::tracker::closed_cutoff;
  const auto now = *jiv::time_text::parse_rfc3339("2024-05-15T12:00:00Z");
  EXPECT_EQ(closed_cutoff(now, 0), now);
  EXPECT_EQ(jiv::time_text::rfc3339_seconds(*closed_cutoff(now, 14)), "2024-05-01T12:00:00Z");
  // 4,294,967,295 days is about 3.7e14 seconds, which fits in 64 bits, so the range check sees the
  // true value and returns nothing instead of a wrapped date.
  EXPECT_EQ(closed_cutoff(now, std::numeric_limits<std::uint32_t>::max()), std::nullopt);
  // About 293 years back from 2024 leaves the nanosecond clock (it starts in 1677).
  EXPECT_EQ(closed_cutoff(now, 365 * 400), std::nullopt);
  // 109,500 days is 9,460,800,000 seconds, more than the roughly 9,223,372,036 that 64-bit
  // nanoseconds can hold, yet the cutoff, about 7,745,025,600 seconds before 1970, does fit.
  // Converting the span itself to nanoseconds would overflow here.
  ASSERT_TRUE(closed_cutoff(now, 365 * 300));
  EXPECT_GT(*closed_cutoff(now, 365 * 300), Clock::time_point::min());
}
