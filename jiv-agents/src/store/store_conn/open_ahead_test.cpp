#include "store/store_conn/open_ahead.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"

namespace jiv::store_conn {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

fs::path make_store(const fs::path& db) {
  auto c = open_write(db);
  EXPECT_OK(c);
  if (c) EXPECT_OK(c->exec("CREATE TABLE IF NOT EXISTS t (x); INSERT INTO t VALUES (1);"));
  return db;
}

// The stores opened ahead wait in the joining thread's scope, and its next open
// of each takes that connection; a missing store is neither opened nor created.
TEST(OpenAhead, HandsTheConnectionsToTheJoiningScope) {
  const fs::path a = make_store(tree() / "ahead" / "a.db");
  const fs::path b = make_store(tree() / "ahead" / "b.db");
  const fs::path missing = tree() / "ahead" / "missing.db";
  KeepOpen keep;
  {
    OpenAhead ahead({a, missing, b});
    ahead.join();
    EXPECT_EQ(KeepOpen::kept(), 2u);
  }
  EXPECT_FALSE(fs::exists(missing));
  auto first = KeepOpen::take_idle(a);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(1));
  auto second = open_write(b);
  ASSERT_OK(second);
  EXPECT_EQ(KeepOpen::kept(), 0u);  // both came from the scope; nothing new was opened
  ASSERT_OK(second->exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(second->query_int("SELECT count(*) FROM t").value(), std::optional<std::int64_t>(2));
}

// Without a scope to keep them (or when the thread that opened ahead is left
// without joining by hand) the connections close on the caller's thread.
TEST(OpenAhead, ClosesWhatNoScopeKeeps) {
  const fs::path a = make_store(tree() / "ahead-unkept" / "a.db");
  { OpenAhead ahead({a}); }
  EXPECT_EQ(KeepOpen::kept(), 0u);
  KeepOpen keep;
  EXPECT_FALSE(KeepOpen::take_idle(a).has_value());
  {
    OpenAhead ahead({a});
  }  // joined by its destructor, inside the scope
  EXPECT_EQ(KeepOpen::kept(), 1u);
}

}  // namespace
}  // namespace jiv::store_conn
