/*
 * Checks the CSV export and the per-session cost against small stores built with literal SQL rows.
 * make_store creates the request table in the test's own tree and inserts the rows, then
 * export_csv or session_cost_usd reads the file back through its path. The expected texts are
 * written out whole, so column order, sorting, rounding and quoting are all pinned.
 */
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "store/store_conn/store_conn.h"
#include "telemetry/otel_read/otel_read.h"

namespace jiv::otel_read {
namespace {

namespace fs = std::filesystem;

// Repeated here because the exporter's own header sits in an unnamed namespace; a change of
// columns has to be made in both places.
const std::string kHeader =
    "day,session_id,model,skill_name,requests,unpriced_requests,cost_usd,input_tokens,output_tokens,"
    "cache_read_tokens,cache_creation_tokens\n";

// A store with the request columns the export reads; session_id may be NULL here.
fs::path make_store(const std::vector<std::string>& inserts) {
  fs::path db = testing::tree() / "otel" / "otel.db";
  fs::create_directories(db.parent_path());
  auto c = store_conn::open_write(db);
  EXPECT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->exec("CREATE TABLE api_requests(ts TEXT, session_id TEXT, model TEXT, skill_name TEXT, "
                      "cost_usd_micros INTEGER, input_tokens INTEGER, output_tokens INTEGER, cache_read_tokens "
                      "INTEGER, cache_creation_tokens INTEGER)"));
  // Each string is the inside of a VALUES list in the column order above, so text needs its own
  // SQL quotes and NULL stands bare.
  for (const auto& v : inserts) EXPECT_TRUE(c->exec("INSERT INTO api_requests VALUES(" + v + ")")) << v;
  return db;
}

TEST(OtelCsv, Cells) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(csv_cell(in), want) << in;
}

TEST(OtelCsv, NoStoreIsTheHeaderAlone) {
  auto r = export_csv(testing::tree() / "none" / "otel.db");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->first, kHeader);
  EXPECT_EQ(r->second, 0u);
}

TEST(OtelCsv, GroupsSortedWithDollarsAndQuotedCells) {
  fs::path db = make_store({
      "'2026-03-02T10:00:00Z','s1','opus,4','sk',1234567,10,20,30,40",
      "'2026-03-02T11:00:00Z','s1','opus,4','sk',-1234572,1,1,1,1",
      "'2026-03-01T09:00:00Z','s2','m','say \"x\"',NULL,5,NULL,NULL,NULL",
      "'2026-03-01T09:30:00Z','s2','m','say \"x\"',NULL,NULL,NULL,NULL,NULL",
      "'not a time','s0',NULL,NULL,1234567,NULL,NULL,NULL,NULL",
  });
  auto r = export_csv(db);
  ASSERT_TRUE(r) << r.error().message();
  // The unparsable time has no date and gives an empty day, which sorts first. For s2 both costs
  // are NULL, so two requests are unpriced and the cost cell is empty rather than 0. For s1 the
  // costs add to 1234567 - 1234572 = -5 micro-dollars, which checks that the sign survives when
  // the whole-dollar part is 0.
  EXPECT_EQ(r->first, kHeader +
                          ",s0,,,1,0,1.234567,,,,\n"
                          "2026-03-01,s2,m,\"say \"\"x\"\"\",2,2,,5,,,\n"
                          "2026-03-02,s1,\"opus,4\",sk,2,0,-0.000005,11,21,31,41\n");
  EXPECT_EQ(r->second, 3u);
}

TEST(OtelCsv, FailuresAreTexts) {
  // The second value is the NULL session, which the export refuses instead of printing an empty
  // cell.
  fs::path db = make_store({"'2026-03-01T00:00:00Z',NULL,'m','s',1,1,1,1,1"});
  auto null_session = export_csv(db);
  ASSERT_FALSE(null_session);
  EXPECT_EQ(null_session.error().message(), "Invalid column type Null at index: 1, name: session_id");

  fs::path other = testing::tree() / "other.db";
  auto c = store_conn::open_write(other);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->exec("CREATE TABLE unrelated(x)"));
  auto no_table = export_csv(other);
  ASSERT_FALSE(no_table);
  EXPECT_TRUE(no_table.error().message().starts_with("cannot export request costs: ")) << no_table.error().message();
}

// A session's cost is the sum of its costed rows; an uncosted session, a store
// that is not there and one without the table all give no answer at all.
TEST(OtelSessionCost, SumsTheSessionsCostedRows) {
  fs::path db = make_store({
      "'2026-03-02T10:00:00Z','s1','m','',1234567,1,1,1,1",
      "'2026-03-02T11:00:00Z','s1','m','',2222433,1,1,1,1",
      "'2026-03-02T11:00:00Z','s1','m','',NULL,1,1,1,1",
      "'2026-03-02T11:00:00Z','s10','m','',9000000,1,1,1,1",
      "'2026-03-02T11:00:00Z','s2','m','',NULL,1,1,1,1",
      "'2026-03-02T11:00:00Z','s3','m','',0,1,1,1,1",
      "'2026-03-02T11:00:00Z','s4','m','',1500,1,1,1,1",
      "'2026-03-02T12:00:00Z','s4','m','',NULL,1,1,1,1",
  });
  // s1 adds 1234567 and 2222433 to 3457000, leaving out its NULL row and the longer id s10. s3 has
  // a stored cost of 0 and so answers 0.0, while s2 has no cost and answers nothing. The id with
  // quotes in it is bound as plain text and matches no row.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"s1", 3.457}, {"s10", 9.0}, {"s2", std::nullopt}, {"s3", 0.0}, {"s4", 0.0015}, {"nobody", std::nullopt}, {"s1' OR '1'='1", std::nullopt},
  };
  for (const auto& [session, want] : cases) {
    auto got = session_cost_usd(db, session);
    ASSERT_EQ(got.has_value(), want.has_value()) << session;
    if (want) {
      EXPECT_DOUBLE_EQ(*got, *want) << session;
    }
  }
  EXPECT_FALSE(session_cost_usd(testing::tree() / "none" / "otel.db", "s1"));
  fs::path other = testing::tree() / "other.db";
  ASSERT_TRUE(store_conn::open_write(other)->exec("CREATE TABLE unrelated(x)"));
  EXPECT_FALSE(session_cost_usd(other, "s1"));
}

}  // namespace
}  // namespace jiv::otel_read
