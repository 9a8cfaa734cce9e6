// The decision tables as the opener imports and the readers give them back:
// the one-time import of the legacy journal (its marker, its skipped lines, the
// failures that keep it pending without failing the opening), the whole and
// per-node readers, and two first openings racing over one journal.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "graph/store/graph_db.h"
#include "graph/store/testing/graph_test_util.h"
#include "graph/tables/decisions.h"

namespace jiv::backlog {
namespace {

namespace fs = std::filesystem;
using json_text::Json;
using graph_test::graph;

fs::path journal() { return graph().parent_path() / "decisions.jsonl"; }

// The extra text is placed inside the data object straight after decision_id, so it has to begin
// with a comma.
std::string op_line(const std::string& id, const std::string& extra = "") {
  return R"({"type":"operator_decision","ts":"2026-01-02T03:04:05Z","data":{"decision_id":")" + id + "\"" + extra +
         "}}";
}

// Returns -1 both for a failed query and for one without a value, which no COUNT(*) can produce.
std::int64_t num(store_conn::Conn& c, const std::string& sql) {
  auto v = c.query_int(sql);
  EXPECT_TRUE(v) << sql;
  return v && *v ? **v : -1;
}

// Opening the database runs the import when it is still due, so this check can itself cause the
// import. An empty result means that the key is absent.
std::optional<std::string> marker() {
  auto c = open(graph());
  EXPECT_TRUE(c);
  auto v = meta(*c, "decisions_imported");
  EXPECT_TRUE(v);
  return v ? *v : std::nullopt;
}

// No database exists at first; the call to marker makes it and runs the import. Marking an absent
// journal as done means that one created later is not imported.
TEST(DecisionsImport, AnAbsentJournalStillMarksTheImportDone) {
  ASSERT_FALSE(fs::exists(journal()));
  EXPECT_EQ(marker(), std::optional<std::string>("1"));
}

TEST(DecisionsImport, ABlankAndABrokenLineAreSkippedAndTheRestImported) {
  testing::write_file(journal(), op_line("d-1") + "\n" + op_line("d-2") + "\n   \n{broken\n" + op_line("d-3") + "\n");
  ::testing::internal::CaptureStderr();
  auto c = open(graph());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_OK(c);
  EXPECT_NE(err.find("warning: decisions import: " + journal().string() + " line 4 did not parse ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("); it is NOT folded\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 3"), std::string::npos) << err;
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM decisions"), 3);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM node_decisions"), 0);  // the import links nothing
  EXPECT_EQ(marker(), std::optional<std::string>("1"));
  // Done once: a journal line added later is never folded.
  testing::write_file(journal(), testing::read_file(journal()) + op_line("d-4") + "\n");
  auto again = open(graph());
  ASSERT_OK(again);
  EXPECT_EQ(num(*again, "SELECT COUNT(*) FROM decisions"), 3);
}

TEST(DecisionsImport, AFailedImportRollsBackWarnsAndRetriesAtTheNextOpening) {
  struct Case {
    const char* name;
    std::string text;
    std::string warning;
  } cases[] = {
      {"bad type", op_line("d-1") + "\n" + R"({"type":"other","data":{}})" + "\n",
       "warning: decisions import: line 2: unsupported event type \"other\"; the decisions import will retry at the "
       "next opening\n"},
      {"no id", op_line("d-1") + "\n" + R"({"type":"operator_decision","data":{"decision_id":""}})" + "\n",
       "warning: decisions import: line 2: operator_decision has no decision_id; the decisions import will retry at "
       "the next opening\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing::write_file(journal(), k.text);
    {
      auto c = open(graph());
      ASSERT_OK(c);
      // Makes sure the marker is absent, so that the next opening really tries the import.
      ASSERT_OK(c->exec("DELETE FROM graph_meta WHERE key = 'decisions_imported'"));
    }
    ::testing::internal::CaptureStderr();
    auto c = open(graph());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The opening goes on; the rows of the failed run are gone with it.
    ASSERT_OK(c);
    EXPECT_EQ(err, k.warning);
    EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM decisions"), 0);
    auto v = meta(*c, "decisions_imported");
    ASSERT_OK(v);
    EXPECT_FALSE(*v);
    // Autocommit is off while a transaction is open, so this shows that the failed import left
    // none behind on the connection handed to the caller.
    EXPECT_TRUE(c->autocommit());
  }
  // Mended, the next opening imports it.
  testing::write_file(journal(), op_line("d-1") + "\n");
  auto c = open(graph());
  ASSERT_OK(c);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM decisions"), 1);
  EXPECT_EQ(marker(), std::optional<std::string>("1"));
}

TEST(DecisionsImport, ADanglingLinkFailsTheImportWithItsNodeAndDecision) {
  graph_test::seed({Json::parse(R"({"id":"n-1","title":"T"})")});
  auto c = open(graph());
  ASSERT_OK(c);
  // A link left behind by an older writer that ran without foreign keys.
  ASSERT_OK(c->exec("PRAGMA foreign_keys=OFF; INSERT INTO node_decisions (node_id, event_id, seq) VALUES ('n-1', "
                    "'d-gone', 0); DELETE FROM graph_meta WHERE key = 'decisions_imported';"));
  testing::write_file(journal(), op_line("d-1") + "\n");
  // Called directly because open would turn the failure into a warning and return a usable
  // connection; here the error itself is wanted.
  auto r = decisions::import_if_needed(*c, graph());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "decisions import: node n-1 references missing decision d-gone");
  // The journal's own line was valid, but it is rolled back along with the failed link check.
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM decisions"), 0);
  EXPECT_TRUE(c->autocommit());
}

TEST(DecisionReaders, RowsCarryTsAndTypeAndSkipOrFailOnDataThatIsNoObject) {
  graph_test::seed({Json::parse(R"({"id":"n-1","title":"T"})"), Json::parse(R"({"id":"n-2","title":"U"})")});
  auto c = open(graph());
  ASSERT_OK(c);
  // Records an event in two steps: the insert yields the id, which attach_subject then needs to
  // link the decision to its node. A failed ASSERT_ leaves only the lambda.
  auto rec = [&](const std::string& line) {
    auto ev = json_text::parse(line);
    ASSERT_TRUE(ev);
    auto id = decisions::insert_event(*c, *ev);
    ASSERT_OK(id);
    ASSERT_OK(decisions::attach_subject(*c, *ev, *id));
  };
  // This data has a ts of its own. Reading replaces its value with the event's time but keeps its
  // position between subject and z, while _event_type, which is new, goes to the end.
  rec(op_line("d-1", R"(,"subject":"n-1","ts":"kept in place","z":1)"));
  rec(op_line("d-2", R"(,"subject":"n-2")"));
  rec(R"({"type":"decision_retracted","ts":"2026-01-03T00:00:00Z","data":{"retraction_id":"r-1","subject":"n-1"}})");
  auto rows = decisions::read_rows(*c);
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 3u);
  // A key the data holds already keeps its place; the new ones go at the end.
  EXPECT_EQ(json_text::compact_dumps((*rows)[0]),
            R"({"decision_id":"d-1","subject":"n-1","ts":"2026-01-02T03:04:05Z","z":1,"_event_type":"operator_decision"})");
  EXPECT_EQ((*rows)[2]["_event_type"], "decision_retracted");
  auto mine = decisions::node_decisions(*c, "n-1");
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0]["decision_id"], "d-1");
  EXPECT_EQ((*mine)[1]["retraction_id"], "r-1");

  // A row whose data is an array: left out of the whole read, fatal to the node's.
  ASSERT_OK(c->exec("UPDATE decisions SET data = '[1]' WHERE event_id = 'd-2'"));
  rows = decisions::read_rows(*c);
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 2u);
  auto broken = decisions::node_decisions(*c, "n-2");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "decision data is not an object");
  // Text that is not JSON at all is treated like the array: the node's read fails and the whole
  // read leaves the row out.
  ASSERT_OK(c->exec("UPDATE decisions SET data = '{nope' WHERE event_id = 'd-2'"));
  EXPECT_FALSE(decisions::node_decisions(*c, "n-2"));
  rows = decisions::read_rows(*c);
  ASSERT_OK(rows);
  EXPECT_EQ(rows->size(), 2u);
  // The broken row belongs to n-2, so the decisions of n-1 can still be read.
  EXPECT_EQ(decisions::node_decisions(*c, "n-1")->size(), 2u);
}

// Both children find no database and a full journal. One import has to win and the other has to
// see it as done, and neither opening may fail because the other holds the database.
TEST(DecisionsImport, TwoFirstOpeningsImportTheJournalOnce) {
  fs::create_directories(graph().parent_path());
  std::string text;
  for (int i = 0; i < 200; ++i) text += op_line("d-" + std::to_string(i)) + "\n";
  testing::write_file(journal(), text);
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test process. The parent opens the database only after both children are
    // done, since an SQLite connection must not be carried across a fork.
    if (k == 0) _exit(open(graph()) ? 0 : 1);
  }
  for (pid_t k : kids) {
    int status = 0;
    waitpid(k, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = open(graph());
  ASSERT_OK(c);
  EXPECT_EQ(num(*c, "SELECT COUNT(*) FROM decisions"), 200);
}

}  // namespace
}  // namespace jiv::backlog
