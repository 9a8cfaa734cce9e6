/*
 * Checks that a held key turns a second caller away while other keys stay free, and that different
 * keys map to different files inside the locks directory.
 */
#include "needs/questions/question_lock.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::question_lock {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(QuestionLock, OneHolderPerKeyAndTheWaitEnds) {
  const fs::path index = jiv::testing::tree() / "state" / "questions.jsonl";
  auto first = hold(index, intake_key("deploy-key", "n-7"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path().parent_path(), index.parent_path() / "locks");

  // `first` is still in scope and holding, so this call waits out its 30 ms and reports busy.
  auto second = hold(index, intake_key("deploy-key", "n-7"), milliseconds(30));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, file_lock::LockError::Kind::busy);

  // Other keys are not held up by it.
  EXPECT_TRUE(hold(index, intake_key("deploy-key", "n-8"), milliseconds(0)));
  EXPECT_TRUE(hold(index, question_key("q-0000abcd"), milliseconds(0)));

  first->release();
  // With no wait allowed, this passes only if release freed the lock while `first` still exists.
  EXPECT_TRUE(hold(index, intake_key("deploy-key", "n-7"), milliseconds(0)));
}

TEST(QuestionLock, KeysNameDistinctPlainFiles) {
  const fs::path index = "/s/questions.jsonl";
  const fs::path a = lock_path(index, intake_key("a b", "c"));
  EXPECT_NE(a, lock_path(index, intake_key("a", "b c")));
  // The same id in both families: "intake/0:3:q-1" against "question/3:q-1".
  EXPECT_NE(lock_path(index, intake_key("", "q-1")), lock_path(index, question_key("q-1")));
  EXPECT_EQ(a, lock_path(index, intake_key("a b", "c")));
  // A key full of path characters still names one file in the locks directory.
  const fs::path odd = lock_path(index, intake_key("../../etc", "/x\n"));
  EXPECT_EQ(odd.parent_path(), fs::path("/s/locks"));
  EXPECT_EQ(odd.filename().string().find('/'), std::string::npos);
}

}  // namespace
}  // namespace jiv::question_lock
