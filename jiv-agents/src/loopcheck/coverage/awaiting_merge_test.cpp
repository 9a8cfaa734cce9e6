/*
 * Checks the awaiting-merge questions against a fake `gh` that replies from files, plain name
 * lists and journals written through the event store. The run-list cases share the same job
 * replies and change only the list, so a differing result comes from which run was chosen. The
 * graph hold is not exercised here.
 */
#include "loopcheck/coverage/awaiting_merge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "journal/event_store/append.h"

namespace jiv::loopcheck::awaiting_merge {
namespace {

namespace fs = std::filesystem;
using jiv::testing::write_file;

// This names the fake's reply file, so it must stay equal, word for word and in order, to the
// arguments main_head_failing_checks passes.
constexpr const char* kRunList =
    "run list --branch main --status completed --limit 40 --json databaseId,conclusion,headSha,workflowName";

TEST(AwaitingMerge, MainsLatestVerdictPerWorkflowNamesItsRedJobs) {
  struct Case {
    const char* what;
    std::string runs;
    std::optional<std::vector<std::string>> want;
  };
  // The cases keep two results apart: an empty vector, where main's latest verdict is a success,
  // and nullopt, where the list is empty, malformed or not an array.
  const Case cases[] = {
      {"newest failure decides", R"([{"databaseId":2,"conclusion":"failure","workflowName":"CI"},
                                     {"databaseId":1,"conclusion":"success","workflowName":"CI"}])",
       std::vector<std::string>{"lint", "test"}},
      {"newest success decides", R"([{"databaseId":1,"conclusion":"success","workflowName":"CI"},
                                     {"databaseId":2,"conclusion":"failure","workflowName":"CI"}])",
       std::vector<std::string>{}},
      {"a cancelled run is passed over", R"([{"databaseId":9,"conclusion":"cancelled","workflowName":"CI"},
                                             {"databaseId":2,"conclusion":"failure","workflowName":"CI"}])",
       std::vector<std::string>{"lint", "test"}},
      {"shared job names once", R"([{"databaseId":2,"conclusion":"failure","workflowName":"CI"},
                                    {"databaseId":3,"conclusion":"failure","workflowName":"Nightly"}])",
       std::vector<std::string>{"lint", "test", "e2e"}},
      {"empty list is unknown", "[]", std::nullopt},
      {"not json is unknown", "{", std::nullopt},
      {"an object is unknown", "{}", std::nullopt},
  };
  const fs::path fake = jiv::testing::tree() / "fake";
  jiv::testing::EnvScope dir("JIV_FAKE_DIR", fake.string());
  // Replies exist only for the failed runs 2 and 3. Run 2 also holds a passing job, which must
  // stay out of the names; run 3 repeats "test" to show that shared names are merged.
  write_file(fake / "gh" / "run view 2 --json jobs.out",
             R"({"jobs":[{"name":"lint","conclusion":"failure"},{"name":"test","conclusion":"failure"},{"name":"ok","conclusion":"success"}]})");
  write_file(fake / "gh" / "run view 3 --json jobs.out",
             R"({"jobs":[{"name":"test","conclusion":"failure"},{"name":"e2e","conclusion":"failure"}]})");
  for (const auto& c : cases) {
    // The list reply is overwritten for each case, so the cases have to run one after another.
    write_file(fake / "gh" / (std::string(kRunList) + ".out"), c.runs);
    EXPECT_EQ(main_head_failing_checks(jiv::testing::fake_bin("gh").string(), fake), c.want) << c.what;
  }
}

// One failure missing from main is enough for false: "e2e" is not in lint, test. The two
// empty-list checks cover both halves of the guard.
TEST(AwaitingMerge, PreExistingRedNeedsEveryPrFailureOnMain) {
  const std::vector<std::string> main = {"lint", "test"};
  EXPECT_TRUE(is_pre_existing_main_red({"lint"}, main));
  EXPECT_FALSE(is_pre_existing_main_red({"lint", "e2e"}, main));
  EXPECT_FALSE(is_pre_existing_main_red({}, main));
  EXPECT_FALSE(is_pre_existing_main_red({"lint"}, {}));
}

TEST(AwaitingMerge, OnlyThisSessionsAwaitingMergeEndCountsEvenWhenOnlyTheStoreHoldsIt) {
  const fs::path journal = jiv::testing::tree() / "store-only" / "events.jsonl";
  // The values are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
  auto line = [](const char* session, const char* reason) {
    return std::string(R"({"ts":"2026-01-01T00:00:00.000Z","type":"termination","source":"hook","data":{"session_id":")") +
           session + R"(","reason":")" + reason + R"(","message":"m"}})";
  };
  // Each line meets one half of the condition, the right reason for another session and the right
  // session with another reason. A check that matched the halves on separate lines would wrongly
  // answer true.
  const std::vector<std::string> first = {line("other", "DoneAwaitingMerge"), line("me", "DonePRGreen")};
  ASSERT_TRUE(event_store::append_envelopes(journal, first));
  EXPECT_FALSE(already_emitted_awaiting_merge(journal, "me"));
  const std::vector<std::string> second = {line("me", "DoneAwaitingMerge")};
  // The second append adds the one line that meets both halves, so the answer turns from false to
  // true on the same journal.
  ASSERT_TRUE(event_store::append_envelopes(journal, second));
  EXPECT_TRUE(already_emitted_awaiting_merge(journal, "me"));
  // A journal that does not exist must read as holding no such end, not fail.
  EXPECT_FALSE(already_emitted_awaiting_merge(jiv::testing::tree() / "missing" / "events.jsonl", "me"));
}

}  // namespace
}  // namespace jiv::loopcheck::awaiting_merge
