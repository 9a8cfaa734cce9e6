/*
 * Checks how a failure reads once steps are put around it, and that the SQLite code stays
 * available beneath them.
 */
#include "graph/tables/table_error.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace jiv::backlog::tables {
namespace {

TEST(TableError, TextUnderItsSteps) {
  struct Case {
    TableError error;
    std::string text;
  } cases[] = {
      {TableError(store_conn::SqlError{SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed: x"}),
       "CHECK constraint failed: x"},
      {TableError::refused("Query returned no rows"), "Query returned no rows"},
      {TableError(store_conn::SqlError{SQLITE_ERROR, "no such table: comments_v3"}).within("schema v4 comments copy"),
       "schema v4 comments copy: no such table: comments_v3"},
      {TableError::refused("1 rows in, 0 rows out").within("schema v4 sessions copy").within("import"),
       "import: schema v4 sessions copy: 1 rows in, 0 rows out"},
  };
  // The last case adds two steps; the one added later, `import`, must come first in the text.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(TableError, SqliteFailureKeepsItsCodeThroughSteps) {
  auto e = TableError(store_conn::SqlError{SQLITE_BUSY, "database is locked"}).within("schema v4 findings copy");
  ASSERT_TRUE(e.sql);
  EXPECT_EQ(e.sql->code, SQLITE_BUSY);
  // A refusal has no SQLite error even when its text reads like one, so callers must test `sql`
  // and not the wording.
  EXPECT_FALSE(TableError::refused("UNIQUE constraint failed: findings.finding_id").sql);
}

}  // namespace
}  // namespace jiv::backlog::tables
