/*
 * Checks the review recorder from its pure parts up to the full append. Parsing, timestamps and
 * the row's exact JSON are compared with fixed values, while the two append tests write a real
 * journal under a scratch tree and read it back. Those two steer the probes through PATH and the
 * environment, and one also changes the working directory. All of that is shared by the whole
 * process, so each test puts it back before it asserts on the rows.
 */
#include "mux/agents/review_invocation.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/query.h"

namespace jiv::mux_agents::review_invocation {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// The review rows the journal at `path` holds.
std::vector<nlohmann::ordered_json> rows_at(const fs::path& path) {
  // A journal that cannot be queried yields an empty list, so the size checks in the tests catch
  // it.
  std::vector<nlohmann::ordered_json> out;
  auto rows = event_store::query_events(path, event_store::EventQuery::of_types({"review_invocation"}));
  if (rows)
    for (const auto& r : *rows) out.push_back(nlohmann::ordered_json::parse(r.line));
  return out;
}

TEST(ReviewInvocationCommand, RecognisesTheFourReviewNames) {
  // The accepted cases cover outer blanks, kept inner blanks, prefixes, a tab and a no-break space
  // as separators. The refused ones include a longer name, another case, a prefix with nothing
  // after its colon, and a byte that is not UTF-8.
  struct Case {
    std::string text;
    std::optional<ReviewCommand> want;
  } cases[] = {
      {"/review", ReviewCommand{"/review", ""}},
      {"  /code-review  a  b ", ReviewCommand{"/code-review", "a  b"}},
      {"/jiv:sigma-review focus", ReviewCommand{"/sigma-review", "focus"}},
      {"/a:b:review-changes\tx", ReviewCommand{"/review-changes", "x"}},
      {"/review\xC2\xA0" "x", ReviewCommand{"/review", "x"}},
      {"/reviewer", std::nullopt},
      {"/Review", std::nullopt},
      {"review", std::nullopt},
      {"/", std::nullopt},
      {"/jiv:", std::nullopt},
      {"/review\xFF", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(review_invocation_command(c.text), c.want);
  }
}

TEST(ReviewInvocationTimestamp, CalendarEdges) {
  // The last two values are one second apart and straddle the end of 29 February 2000, a leap day
  // because 2000 is divisible by 400.
  EXPECT_EQ(review_invocation_timestamp_at(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(review_invocation_timestamp_at(951868799), "2000-02-29T23:59:59Z");
  EXPECT_EQ(review_invocation_timestamp_at(951868800), "2000-03-01T00:00:00Z");
}

TEST(ReviewRow, KeysAndSubmitRules) {
  // Filled by position: journal, branch, commit. The empty second value is therefore the branch,
  // which must appear as null.
  const Evidence ev{"/j", std::nullopt, std::string("abc")};
  // Passes confirmed as true with no submit required, to show that the row still says false.
  const auto row = review_row("T", "ri-1-2", {"/review", "x"}, "t1", false, true, "text delivered, no submit requested", ev);
  EXPECT_EQ(row.dump(),
            R"({"ts":"T","type":"review_invocation","source":"daemon","data":{"invocation_id":"ri-1-2","stage":"sent",)"
            R"("verb":"/review","args_raw":"x","transport":"mux_pane_send_raw","initiator":"unknown",)"
            R"("target_session_id":"t1","submit_required":false,"submit_key":"none","submit_confirmed":false,)"
            R"("receipt":"text delivered, no submit requested","branch":null,"head_sha":"abc"}})");
  EXPECT_EQ(review_row("T", "i", {"/review", ""}, "t1", true, true, "submitted", ev)["data"]["submit_key"], "\\r");
}

TEST(AppendReviewInvocation, OutsideGitTheRowGoesToTheDirectoryWithNullEvidence) {
  const fs::path dir = tree() / "plain";
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  const char* saved_path = std::getenv("PATH");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::string path_before = saved_path ? saved_path : "";
  // No jiv-agents and no git to be found: every probe falls through.
  ::setenv("PATH", (tree() / "empty-bin").c_str(), 1);
  ::unsetenv("JIV_EVENTS_PATH");
  ::unsetenv("JIV_REVIEW_INVOCATION_ID");
  append_review_invocation("t1", {"/code-review", "a  b"}, true, true, "submitted");
  ::setenv("JIV_REVIEW_INVOCATION_ID", "", 1);
  // The variable is set but empty here, and that alone must suppress the row.
  append_review_invocation("t1", {"/code-review", "again"}, true, true, "submitted");
  ::unsetenv("JIV_REVIEW_INVOCATION_ID");
  ::setenv("PATH", path_before.c_str(), 1);
  // Restored before the ASSERT below, which leaves the test at once on failure and would otherwise
  // strand later tests in this directory.
  fs::current_path(old);
  const auto rows = rows_at(dir / ".jiv" / "events.jsonl");
  ASSERT_EQ(rows.size(), 1u) << "the second call is a review already on record";
  const auto& row = rows[0];
  EXPECT_EQ(row["data"]["verb"], "/code-review");
  EXPECT_EQ(row["data"]["args_raw"], "a  b");
  EXPECT_EQ(row["data"]["submit_key"], "\\r");
  EXPECT_TRUE(row["data"]["branch"].is_null());
  EXPECT_TRUE(row["data"]["head_sha"].is_null());
  EXPECT_EQ(row["data"]["invocation_id"].get<std::string>().rfind("ri-", 0), 0u);
}

TEST(AppendReviewInvocation, AHungGitIsCutOffAndTheEventsPathIsHonoured) {
  const fs::path bin = tree() / "hung-bin";
  fs::create_directories(bin);
  const fs::path pids = tree() / "git-pids";
  // The shell writes its own process id and then execs sleep, which keeps that id, so the file
  // names the very process that hangs.
  testing::write_file(bin / "git", "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const char* saved_path = std::getenv("PATH");
  const std::string path_before = saved_path ? saved_path : "";
  ::setenv("PATH", (bin.string() + ":/bin:/usr/bin").c_str(), 1);
  ::setenv("JIV_EVENTS_PATH", (tree() / "ev.jsonl").c_str(), 1);
  // With the events path given, git is asked only for the commit and the branch, hence the two ids
  // expected below. The row must be written although both are cut off.
  append_review_invocation("t1", {"/review", ""}, false, false, "text delivered, no submit requested");
  ::setenv("PATH", path_before.c_str(), 1);
  ::unsetenv("JIV_EVENTS_PATH");
  const auto rows = rows_at(tree() / "ev.jsonl");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_TRUE(row["data"]["head_sha"].is_null());
  // Both evidence probes ran and each was cut off, not waited out.
  const std::string started = testing::read_file(pids);
  EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), 2);
  for (size_t at = 0; at < started.size();) {
    const size_t nl = started.find('\n', at);
    // Signal 0 sends nothing and only asks whether the process exists; a non-zero result means it
    // is gone.
    EXPECT_NE(::kill(std::stoi(started.substr(at, nl - at)), 0), 0) << "a hung probe outlived its limit";
    at = nl + 1;
  }
}

}  // namespace
}  // namespace jiv::mux_agents::review_invocation
