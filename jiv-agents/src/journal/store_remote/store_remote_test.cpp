/*
 * Checks the remote store client from the text of its URL to the error a caller sees, comparing
 * most results as exact strings. The exchange tests point a Remote at an HranaServer, which either
 * runs the SQL on a database file of its own or sends back a prepared answer, and records the
 * requests so that their bytes can be compared afterwards. The value codec, the token's address
 * rule, the error classifier and the settings readers are called directly, with no server. Most
 * tests walk a table of cases under SCOPED_TRACE, so a failure names its row. The last test
 * depends on process-wide state and therefore needs a process of its own.
 */
#include "journal/store_remote/store_remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/result_assert.h"
#include "base/testkit/spare_port.h"
#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"
#include "journal/store_remote/base64.h"
#include "journal/store_remote/internal/http_post.h"
#include "journal/store_remote/internal/settings.h"
#include "store/store_conn/store_conn.h"

namespace jiv::store_remote {
namespace {

namespace fs = std::filesystem;
using fakes::HranaServer;
using fakes::Oversize;
using jiv::testing::tree;
using jiv::testing::write_file;

// Uses EXPECT_OK rather than an ASSERT form because the fatal assertions need a function returning
// void. A refused URL is thus recorded as a failure before the result is dereferenced. The Remote
// comes back by value, so a test can change its timeouts or size bound without affecting another
// client.
Remote client_of(const HranaServer& s, std::optional<std::string> token = std::nullopt) {
  auto r = Remote::parse(s.url(), std::move(token));
  EXPECT_OK(r);
  return *r;
}

// Parses into ordered_json, which keeps members in the order they were sent. The tests can
// therefore dump a part of the body and compare it with literal text. A body that is not JSON
// makes parse throw, which fails the test.
Json body_of(const fakes::HranaRequest& r) { return Json::parse(r.body); }

// ---- URL parsing ----

TEST(RemoteParse, UrlsAreSplitIntoHostPortAndBasePath) {
  struct Case {
    const char* url;
    const char* normal;
    const char* host;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"http://db.lan:8080/", "http://db.lan:8080", "db.lan", 8080, ""},
      {"  http://db.lan/base//  ", "http://db.lan/base", "db.lan", 80, "/base"},
      {"http://10.0.0.2/a/b", "http://10.0.0.2/a/b", "10.0.0.2", 80, "/a/b"},
      {"http://h:+81", "http://h:+81", "h", 81, ""},
      {"http://h:65535", "http://h:65535", "h", 65535, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ASSERT_OK_AND_ASSIGN(Remote r, Remote::parse(c.url));
    EXPECT_EQ(r.url, c.normal);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.path, c.path);
    EXPECT_FALSE(r.token);
  }
}

TEST(RemoteParse, BadUrlsAreRefusedWithTheirReason) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"https://db.lan",
       R"(store.remote_url = "https://db.lan": only http:// URLs on a private network are supported)"},
      {"http://", R"(store.remote_url = "http:": only http:// URLs on a private network are supported)"},
      {"   ", R"(store.remote_url = "": only http:// URLs on a private network are supported)"},
      {"HTTP://db.lan", R"(store.remote_url = "HTTP://db.lan": only http:// URLs on a private network are supported)"},
      {"http:///x", R"(store.remote_url = "http:///x": no host)"},
      {"http://:8080", R"(store.remote_url = "http://:8080": no host)"},
      {"http://h:", R"(store.remote_url = "http://h:": bad port "")"},
      {"http://h:70000", R"(store.remote_url = "http://h:70000": bad port "70000")"},
      {"http://h:+", R"(store.remote_url = "http://h:+": bad port "+")"},
      {"http://h:8a", R"(store.remote_url = "http://h:8a": bad port "8a")"},
      {"http://h:-1", R"(store.remote_url = "http://h:-1": bad port "-1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Remote::parse(c.url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(RemoteParse, AnEmptyTokenIsNoToken) {
  // The token keeps its surrounding blanks at this level, since parse drops just the empty string.
  // Treating a blank token as absent is left to the settings reader, which has its own cases
  // further down.
  ASSERT_OK_AND_ASSIGN(Remote with, Remote::parse("http://h", std::string(" t ")));
  EXPECT_EQ(with.token, std::optional<std::string>(" t "));
  ASSERT_OK_AND_ASSIGN(Remote without, Remote::parse("http://h", std::string()));
  EXPECT_FALSE(without.token);
}

// ---- values ----

TEST(SqlValueCodec, EachKindHasItsHranaObject) {
  // Integers travel as decimal strings because a JSON reader that uses doubles would round them:
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Blobs are written in the standard
  // base64 alphabet without padding, so the bytes 1, 2 give "AQI", and fb ff bf gives "+/+/",
  // which covers both non-alphanumeric characters.
  struct Case {
    SqlValue value;
    const char* json;
  } cases[] = {
      {SqlValue::null(), R"({"type":"null"})"},
      {SqlValue::integer(9007199254740993), R"({"type":"integer","value":"9007199254740993"})"},
      {SqlValue::integer(std::numeric_limits<std::int64_t>::min()),
       R"({"type":"integer","value":"-9223372036854775808"})"},
      {SqlValue::real(1.5), R"({"type":"float","value":1.5})"},
      {SqlValue::real(std::nan("")), R"({"type":"float","value":null})"},
      {SqlValue::real(INFINITY), R"({"type":"float","value":null})"},
      {SqlValue::text("a\"é"), R"({"type":"text","value":"a\"é"})"},
      {SqlValue::blob({}), R"({"type":"blob","base64":""})"},
      {SqlValue::blob({1, 2}), R"({"type":"blob","base64":"AQI"})"},
      {SqlValue::blob({0xfb, 0xff, 0xbf}), R"({"type":"blob","base64":"+/+/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.value.to_hrana().dump(), c.json);
    auto back = SqlValue::from_hrana(Json::parse(c.json));
    // NaN and infinity do not survive the trip. JSON has no form for them, so they are written as
    // null, and a float whose value is null is refused on the way back.
    if (c.value.as_real() && !std::isfinite(*c.value.as_real())) {
      ASSERT_FALSE(back);
      EXPECT_EQ(back.error().text, "bad float");
    } else {
      ASSERT_OK(back);
      EXPECT_EQ(*back, c.value);
    }
  }
}

TEST(SqlValueCodec, DecodingAcceptsWhatServersSendAndNamesWhatItCannotRead) {
  // A row holds either a value or the expected error, with nullopt selecting the error. Decoding
  // is looser than encoding: padded base64 is read, and a blob whose base64 is missing or not a
  // string counts as empty. A text without its value is an error instead. 9223372036854775808 is
  // one above the largest int64 and gets the same message as a value without digits, as does an
  // integer sent as a bare JSON number.
  struct Case {
    const char* json;
    std::optional<SqlValue> value;
    const char* error;
  } cases[] = {
      {R"({"type":"blob","base64":"AQI="})", SqlValue::blob({1, 2}), ""},
      {R"({"type":"blob"})", SqlValue::blob({}), ""},
      {R"({"type":"blob","base64":7})", SqlValue::blob({}), ""},
      {R"({"type":"float","value":3})", SqlValue::real(3.0), ""},
      {R"({"type":"integer","value":"+12"})", SqlValue::integer(12), ""},
      {R"({"type":"integer","value":"-12"})", SqlValue::integer(-12), ""},
      {R"({"type":"integer","value":"9223372036854775808"})", std::nullopt, "integer value without digits"},
      {R"({"type":"integer","value":12})", std::nullopt, "integer value without digits"},
      {R"({"type":"integer"})", std::nullopt, "integer value without digits"},
      {R"({"type":"integer","value":""})", std::nullopt, "integer value without digits"},
      {R"({"type":"float","value":"1.5"})", std::nullopt, "bad float"},
      {R"({"type":"text"})", std::nullopt, "text value without text"},
      {R"({"type":"date"})", std::nullopt, R"(unknown value type Some("date"))"},
      {R"({"value":"x"})", std::nullopt, "unknown value type None"},
      {R"({"type":1})", std::nullopt, "unknown value type None"},
      {R"("text")", std::nullopt, "unknown value type None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = SqlValue::from_hrana(Json::parse(c.json));
    if (c.value) {
      ASSERT_OK(v);
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text, c.error);
    }
  }
  // The asterisk is outside the base64 alphabet. The decoder's wording is not fixed here; the test
  // asks just that there is some text to show.
  auto bad = SqlValue::from_hrana(Json::parse(R"({"type":"blob","base64":"A*=="})"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().text.empty());
}

TEST(SqlValueCodec, EqualityIsByKindAndPayload) {
  // The comparison looks at the variant's alternative first, so the integer 1 and the real 1.0
  // differ although they are numerically equal. For the same reason an empty text, an empty blob
  // and null are three distinct values.
  EXPECT_NE(SqlValue::integer(1), SqlValue::real(1.0));
  EXPECT_NE(SqlValue::real(std::nan("")), SqlValue::real(std::nan("")));
  EXPECT_EQ(SqlValue::real(0.0), SqlValue::real(-0.0));
  EXPECT_NE(SqlValue::text(""), SqlValue::blob({}));
  EXPECT_NE(SqlValue::null(), SqlValue::text(""));
}

TEST(SqlValueCodec, Base64RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  // The buffer grows by one byte after each check, so lengths 0 to 11 are tried and each remainder
  // modulo 3, which decides the length of the last base64 group, comes up four times. The cast
  // wraps the values modulo 256: n = 2 gives 274, stored as 18.
  for (int n = 0; n < 12; ++n) {
    auto text = base64::encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    ASSERT_OK_AND_ASSIGN(auto back, base64::decode(text));
    EXPECT_EQ(back, bytes);
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
  // Five characters are one full group of four plus one left over. A single character carries 6
  // bits, too few for a byte, so no input encodes to this length.
  EXPECT_FALSE(base64::decode("AAAAA"));
}

TEST(SqlValueLocal, ColumnsBecomeTheirStorageClassAndBindBackAsIt) {
  ASSERT_OK_AND_ASSIGN(auto c, store_conn::open_write(tree() / "local.db"));
  // The columns have no declared type, so SQLite applies no conversion on insert and typeof()
  // later reports the class that was actually bound.
  ASSERT_OK(c.exec("CREATE TABLE t (a, b, c, d, e)"));
  // The sixth column is text holding the byte ff, which is not valid in UTF-8. It tests the
  // replacement on reading and takes no part in the insert below, which uses the first five
  // values.
  ASSERT_OK_AND_ASSIGN(auto sel, c.prepare("SELECT 7, 2.5, 'x', x'00ff', NULL, CAST(x'61ff62' AS TEXT)"));
  ASSERT_OK_AND_ASSIGN(bool row, sel.step());
  ASSERT_TRUE(row);
  std::vector<SqlValue> got;
  for (int i = 0; i < 6; ++i) got.push_back(SqlValue::from(sel, i));
  // The bad byte is expected as EF BF BD, the UTF-8 form of U+FFFD. The literal is split before
  // the b because a hex escape takes in as many hex digits as follow, and b is one.
  std::vector<SqlValue> want = {SqlValue::integer(7),
                                SqlValue::real(2.5),
                                SqlValue::text("x"),
                                SqlValue::blob({0, 255}),
                                SqlValue::null(),
                                SqlValue::text("a\xEF\xBF\xBD"
                                               "b")};
  EXPECT_EQ(got, want);

  ASSERT_OK_AND_ASSIGN(auto ins, c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)"));
  // Parameters count from 1 and the vector from 0, hence the shift by one.
  for (int i = 0; i < 5; ++i) want[i].bind_to(ins, i + 1);
  ASSERT_OK(ins.run());
  ASSERT_OK_AND_ASSIGN(auto back, c.prepare("SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), * FROM t"));
  ASSERT_OK_AND_ASSIGN(row, back.step());
  ASSERT_TRUE(row);
  EXPECT_EQ(back.col_text(0) + back.col_text(1) + back.col_text(2) + back.col_text(3) + back.col_text(4),
            "integerrealtextblobnull");
  // The five typeof() results come first in the row, so the table's own columns start at index 5.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(SqlValue::from(back, i + 5), want[i]);
}

// ---- the exchange against the stand-in ----

TEST(RemoteExchange, ExecuteSendsOnePipelineAndReadsTheRowsBack) {
  HranaServer s(tree() / "primary.db");
  s.exec("CREATE TABLE t (i INTEGER, r REAL, x TEXT, b BLOB, n)");
  Remote r = client_of(s);
  // The values take in one of each kind, chosen to show losses on the wire: an integer beyond the
  // exact range of a double, a fraction with no exact binary form, text with a non-ASCII letter
  // and a newline, and a null.
  std::vector<SqlValue> values = {SqlValue::integer(9007199254740993), SqlValue::real(0.1), SqlValue::text("é\n"),
                                  SqlValue::blob({1, 2, 3, 4}), SqlValue::null()};
  ASSERT_OK_AND_ASSIGN(Reply ins, r.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", values));
  EXPECT_EQ(ins.affected_row_count, 1u);
  ASSERT_OK_AND_ASSIGN(Reply sel, r.execute("SELECT i, r, x, b, n FROM t WHERE i = ?1", {values[0]}));
  EXPECT_EQ(sel.cols, (std::vector<std::string>{"i", "r", "x", "b", "n"}));
  ASSERT_EQ(sel.rows.size(), 1u);
  EXPECT_EQ(sel.rows[0], values);
  EXPECT_EQ(sel.affected_row_count, 0u);

  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Index 1 is the SELECT; the INSERT was recorded first.
  const auto& q = reqs[1];
  EXPECT_EQ(q.request_line, "POST /v2/pipeline HTTP/1.1");
  // The whole list is compared, order included, so an extra header fails the test as well. With no
  // token configured there is no Authorization header. The expected length is taken from the body
  // as the server received it.
  std::vector<std::pair<std::string, std::string>> want_headers = {{"Host", "127.0.0.1:" + std::to_string(s.port())},
                                                                   {"Content-Type", "application/json"},
                                                                   {"Content-Length", std::to_string(q.body.size())},
                                                                   {"Connection", "close"}};
  EXPECT_EQ(q.headers, want_headers);
  // The caller passed one statement, and the client appended the close request after it. The
  // integer argument is still a string here, digit for digit.
  EXPECT_EQ(q.body,
            R"({"baton":null,"requests":[{"type":"execute","stmt":{"sql":"SELECT i, r, x, b, n FROM t WHERE i = ?1",)"
            R"("args":[{"type":"integer","value":"9007199254740993"}]}},{"type":"close"}]})");
}

TEST(RemoteExchange, TheBasePathAndTheTokenGoIntoTheHead) {
  HranaServer s(tree() / "primary.db");
  // Blanks and two trailing slashes surround the base path. If one slash stayed, the request line
  // would contain "//v2/pipeline" and fail the comparison below.
  ASSERT_OK_AND_ASSIGN(Remote r, Remote::parse("  " + s.url() + "/tenant/one//  ", std::string("s3cret")));
  EXPECT_EQ(r.path, "/tenant/one");
  ASSERT_OK(r.execute("SELECT 1", {}));
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line, "POST /tenant/one/v2/pipeline HTTP/1.1");
  EXPECT_EQ(reqs[0].header("Authorization"), std::optional<std::string>("Bearer s3cret"));
}

TEST(RemoteExchange, ScriptRunsEveryStatementOfItsText) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  ASSERT_OK(r.script("CREATE TABLE a (x); CREATE TABLE b (y); INSERT INTO b VALUES (4);"));
  // One row proves that the three statements ran: both subqueries need their table to exist, a is
  // still empty and so counts 0, and b returns the 4 that was inserted last.
  ASSERT_OK_AND_ASSIGN(Reply rows, r.execute("SELECT (SELECT count(*) FROM a), (SELECT y FROM b)", {}));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0], (Row{SqlValue::integer(0), SqlValue::integer(4)}));
  // The script goes out as a single sequence request holding the text unchanged. The client does
  // not split it at the semicolons.
  EXPECT_EQ(body_of(s.requests()[0])["requests"][0].dump(),
            R"({"type":"sequence","sql":"CREATE TABLE a (x); CREATE TABLE b (y); INSERT INTO b VALUES (4);"})");
}

// What the claim store relies on to create its schema on first use.
TEST(RemoteExchange, AStatementTheServerRefusesCarriesItsMessage) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  auto e = r.execute("SELECT * FROM claims", {});
  // No table has been created in this database, so the statement fails on the server. The error
  // carries the server's own words after the store's URL and must not count as unreachable,
  // because the server did answer.
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "remote store " + s.url() + ": no such table: claims");
  EXPECT_FALSE(is_unreachable(e.error().text));
}

TEST(RemoteExchange, ChunkedRepliesAreJoined) {
  HranaServer s(tree() / "primary.db");
  s.exec("CREATE TABLE t (x TEXT)");
  s.use_chunked(true);
  Remote r = client_of(s);
  // Row i holds i letters, from the empty string up to 49. The replies of these inserts are
  // chunked too, so the framing is read many times before the large one below.
  for (int i = 0; i < 50; ++i) ASSERT_OK(r.execute("INSERT INTO t VALUES (?1)", {SqlValue::text(std::string(i, 'q'))}));
  ASSERT_OK_AND_ASSIGN(Reply all, r.execute("SELECT x FROM t ORDER BY rowid", {}));
  ASSERT_EQ(all.rows.size(), 50u);
  EXPECT_EQ(all.rows[49][0], SqlValue::text(std::string(49, 'q')));
}

TEST(RemoteTransaction, NoStatementsIsBeginCommitAndAConditionalRollback) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  ASSERT_OK_AND_ASSIGN(auto replies, r.transaction({}));
  EXPECT_TRUE(replies.empty());
  // The conditions make the batch all or nothing. COMMIT runs if the step before it succeeded,
  // here BEGIN at step 0, and ROLLBACK runs if COMMIT, here step 1, did not. With caller
  // statements in between, these step numbers move up by the number of statements.
  EXPECT_EQ(body_of(s.requests()[0])["requests"][0].dump(),
            R"({"type":"batch","batch":{"steps":[)"
            R"({"stmt":{"sql":"BEGIN IMMEDIATE","args":[]}},)"
            R"({"stmt":{"sql":"COMMIT","args":[]},"condition":{"type":"ok","step":0}},)"
            R"({"stmt":{"sql":"ROLLBACK","args":[]},"condition":{"type":"not","cond":{"type":"ok","step":1}}}]}})");
}

TEST(RemoteTransaction, CommittedStatementsAnswerInTheCallersOrder) {
  HranaServer s(tree() / "primary.db");
  s.exec("CREATE TABLE t (x)");
  Remote r = client_of(s);
  ASSERT_OK_AND_ASSIGN(auto replies,
                       r.transaction({{"INSERT INTO t VALUES (?1)", {SqlValue::integer(1)}},
                                      {"INSERT INTO t VALUES (?1), (?2)", {SqlValue::integer(2), SqlValue::integer(3)}},
                                      {"SELECT sum(x) FROM t", {}}}));
  // The results of BEGIN and COMMIT are left out, so index 0 is the caller's first statement. The
  // final SELECT sees the rows inserted earlier in the same transaction: 1 + 2 + 3 = 6.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].affected_row_count, 1u);
  EXPECT_EQ(replies[1].affected_row_count, 2u);
  EXPECT_EQ(replies[2].rows, (std::vector<Row>{{SqlValue::integer(6)}}));
}

TEST(RemoteTransaction, AFailingStatementIsNamedByIndexAndNothingIsApplied) {
  HranaServer s(tree() / "primary.db");
  s.exec("CREATE TABLE t (x)");
  Remote r = client_of(s);
  auto t = r.transaction({{"INSERT INTO t VALUES (1)", {}},
                          {"INSERT INTO t VALUES (2)", {}},
                          {"INSERT INTO missing VALUES (3)", {}},
                          {"INSERT INTO t VALUES (4)", {}}});
  ASSERT_FALSE(t);
  // The index counts the caller's statements from 0. BEGIN is step 0 of the batch, so this
  // statement is step 3 there, and the client takes one off.
  EXPECT_EQ(t.error().index, std::optional<std::size_t>(2));
  EXPECT_EQ(t.error().text, "remote store " + s.url() + ": no such table: missing");
  // Two inserts had succeeded before the failure. A count of 0 shows that they were rolled back
  // and that the fourth statement left nothing behind.
  ASSERT_OK_AND_ASSIGN(Reply left, r.execute("SELECT count(*) FROM t", {}));
  EXPECT_EQ(left.rows[0][0], SqlValue::integer(0));
}

TEST(RemoteTransaction, OutcomesAreReadFromTheStepArrays) {
  // One statement: steps are BEGIN (0), the statement (1), COMMIT (2), ROLLBACK (3).
  struct Case {
    // Success requires a result for the COMMIT step. When it has neither a result nor an error, or
    // the arrays are too short or missing, the outcome is "the batch did not commit". An error at
    // step 1 belongs to statement 0, while errors of BEGIN and COMMIT carry no index. An error
    // without a message becomes "statement failed", and a failed ROLLBACK after a good COMMIT is
    // ignored. A committed statement whose rows cannot be decoded is still reported, under its
    // index.
    const char* result;
    std::optional<std::size_t> index;
    const char* error;  // empty: success
  } cases[] = {
      {R"({"step_results":[null,null,null,{}],"step_errors":[{"message":"busy"},null,null,null]})", std::nullopt,
       "busy"},
      {R"({"step_results":[{},{},null,{}],"step_errors":[null,null,{"message":"commit failed"},null]})", std::nullopt,
       "commit failed"},
      {R"({"step_results":[{},null,null,{}],"step_errors":[null,{"code":"X"},null,null]})", 0, "statement failed"},
      {R"({"step_results":[{},{},null,null],"step_errors":[null,null,null,null]})", std::nullopt,
       "the batch did not commit"},
      {R"({"step_results":[{},{}],"step_errors":[]})", std::nullopt, "the batch did not commit"},
      {R"({"step_results":[{},{},{}],"step_errors":[null,null,null,{"message":"ignored"}]})", std::nullopt, ""},
      {R"({"step_results":[{},{"rows":[[{"type":"wrong"}]]},{}]})", 0, R"(unknown value type Some("wrong"))"},
      {R"(null)", std::nullopt, "the batch did not commit"},
  };
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    std::string body = std::string(R"({"baton":null,"results":[{"type":"ok","response":{"type":"batch","result":)") +
                       c.result + R"(}},{"type":"ok","response":{"type":"close"}}]})";
    // The answer is fixed in advance, so the UPDATE below is never judged by a database and the
    // table it names need not exist.
    s.answer_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto t = r.transaction({{"UPDATE t SET x = 1", {}}});
    if (!*c.error) {
      ASSERT_OK(t);
      EXPECT_EQ(t->size(), 1u);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().index, c.index);
    EXPECT_EQ(t.error().text, "remote store " + s.url() + ": " + c.error);
  }
}

TEST(RemoteExchange, RepliesOfTheWrongShapeAreNamed) {
  // The rows separate an answer without a result, which is accepted as an empty reply, from
  // answers whose results are missing or malformed. An entry of an unknown type is treated like an
  // error without a message.
  struct Case {
    const char* body;
    const char* error;  // after "remote store {url}: "; empty: an empty reply
  } cases[] = {
      {R"({"results":[{"type":"ok","response":{"type":"execute"}},{"type":"ok"}]})", ""},
      {R"({"results":{}})", "reply has no results"},
      {R"([1])", "reply has no results"},
      {R"({"results":[{"type":"error","error":{"message":"SQLite error: disk I/O"}}]})", "SQLite error: disk I/O"},
      {R"({"results":[{"type":"bogus"}]})", "statement failed"},
      {R"({"results":[{"type":"ok","response":{"result":{"rows":[[{"type":"integer","value":"x"}]]}}}]})",
       "integer value without digits"},
  };
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    s.answer_raw(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + std::to_string(std::strlen(c.body)) + "\r\n\r\n" +
                 c.body);
    auto e = r.execute("SELECT 1", {});
    if (!*c.error) {
      ASSERT_OK(e);
      EXPECT_TRUE(e->cols.empty() && e->rows.empty());
      EXPECT_EQ(e->affected_row_count, 0u);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, "remote store " + s.url() + ": " + c.error);
    // These replies arrived in full and with status 200, so the store counts as reached even
    // though its answer cannot be used.
    EXPECT_FALSE(is_unreachable(e.error().text));
  }
  s.answer_raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnope");
  auto e = r.execute("SELECT 1", {});
  ASSERT_FALSE(e);
  // The text after the prefix comes from the JSON parser, so the test fixes just the part that the
  // client writes itself.
  EXPECT_TRUE(e.error().text.starts_with("remote store " + s.url() + ": bad reply: ")) << e.error().text;
}

TEST(RemoteExchange, ResultsAreDecodedLeniently) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  // Each odd element keeps its place instead of being dropped: columns without a usable name
  // become "", which holds later columns at their index, and the row that is the number 5 becomes
  // an empty row. A negative row count cannot fit the unsigned field and is read as 0.
  std::string body =
      R"({"results":[{"type":"ok","response":{"type":"execute","result":{"cols":[{"name":"a"},{"decltype":"T"},7],)"
      R"("rows":[[{"type":"null"}],5],"affected_row_count":-3}}},{"type":"ok","response":{"type":"close"}}]})";
  s.answer_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_OK_AND_ASSIGN(Reply rep, r.execute("SELECT 1", {}));
  EXPECT_EQ(rep.cols, (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(rep.rows, (std::vector<Row>{{SqlValue::null()}, {}}));
  EXPECT_EQ(rep.affected_row_count, 0u);
}

// ---- failures of the exchange: refused or unreachable ----

// Nothing listens there, and no other test's listener on a kernel-picked port lands there.
std::string refused_port() { return std::to_string(jiv::testing::spare_port()); }

TEST(RemoteFailures, FourHundredsAreRefusalsAndTheRestAreUnreachable) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  // Status errors name the setting in parentheses after the URL, unlike the errors the server
  // reports inside a 200 reply.
  std::string prefix = "remote store " + s.url() + " (store.remote_url) ";
  std::string tail =
      ". Nothing was written locally. A request that timed out can still have reached the primary. Unset "
      "store.remote_url in the global config to use the local store.";
  // The body is trimmed before it goes into the text, as the 404 row shows, and an empty one
  // leaves the colon and blank at the end. The advice in tail follows the unreachable errors and
  // not the refusals. Status 201 is a success in HTTP, yet the client treats it as unreachable.
  struct Case {
    int status;
    const char* body;
    std::string error;
  } cases[] = {
      {404, "  namespace not found\n", prefix + "refused the request: HTTP 404: namespace not found"},
      {401, "", prefix + "refused the request: HTTP 401: "},
      {503, "overloaded", prefix + "is unreachable: HTTP 503: overloaded" + tail},
      {201, "{}", prefix + "is unreachable: HTTP 201: {}" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    s.answer_status(c.status, c.body);
    auto e = r.execute("SELECT 1", {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text, c.error);
    EXPECT_EQ(is_unreachable(e.error().text), c.status >= 500 || c.status < 400);
  }
}

TEST(RemoteFailures, NoListenerAndASilentServerAreUnreachable) {
  ASSERT_OK_AND_ASSIGN(Remote closed, Remote::parse("http://127.0.0.1:" + refused_port()));
  auto refused = closed.execute("SELECT 1", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_unreachable(refused.error().text)) << refused.error().text;

  HranaServer s(tree() / "primary.db");
  s.go_silent();
  Remote r = client_of(s);
  // The default of 15 seconds would make the test wait that long; 50 ms is enough because no reply
  // is coming.
  r.io_timeout = std::chrono::milliseconds(50);
  auto silent = r.execute("SELECT 1", {});
  ASSERT_FALSE(silent);
  EXPECT_TRUE(is_unreachable(silent.error().text)) << silent.error().text;
  EXPECT_NE(silent.error().text.find("timed out reading the reply"), std::string::npos) << silent.error().text;
  // The request went out whole before the silence: the primary may have applied it.
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(body_of(s.requests()[0])["requests"][0]["stmt"]["sql"], "SELECT 1");
}

TEST(RemoteFailures, RepliesPastTheBoundAreUnreachableHoweverFramed) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  r.max_reply_bytes = 4096;
  // The three framings give the client different knowledge of the size. An announced length is
  // known from the head, while in the other two the client has to count as the bytes arrive. The
  // same wording is required in each case.
  for (Oversize framing : {Oversize::announced, Oversize::chunked, Oversize::streamed}) {
    SCOPED_TRACE(static_cast<int>(framing));
    s.oversize(200000, framing);
    auto e = r.execute("SELECT 1", {});
    ASSERT_FALSE(e);
    EXPECT_TRUE(is_unreachable(e.error().text)) << e.error().text;
    EXPECT_NE(e.error().text.find("exceeds 4096 bytes"), std::string::npos) << e.error().text;
  }
  // A reply inside the bound is read.
  s.serve();
  // The bound is even lower than before and the reply still passes, so the failures above came
  // from the size and not from having a bound set.
  r.max_reply_bytes = 1000;
  EXPECT_OK(r.execute("SELECT 1", {}));
}

TEST(RemoteFailures, AnAnnouncedLengthPastTheDefaultBoundIsNotWaitedFor) {
  HranaServer s(tree() / "primary.db");
  // The length is 2^40 bytes, far above the default bound of 64 MiB, and one byte of body follows.
  // The error must quote the announced number, which shows that it was judged from the head.
  s.answer_raw("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n{");
  Remote r = client_of(s);
  auto e = r.execute("SELECT 1", {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(is_unreachable(e.error().text));
  EXPECT_NE(e.error().text.find("1099511627776"), std::string::npos) << e.error().text;
}

TEST(RemoteFailures, ChunkSizesAreHexWithExtensionsAndAnythingElseIsBad) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  // 0x1a = 26 bytes, then the last byte of the body in a chunk of its own.
  s.answer_raw(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
      "1a;name=value\r\n{\"baton\":null,\"results\":[]\r\n+1\r\n}\r\n0\r\n\r\n");
  // The two chunks join into a JSON object with an empty results array, so no responses come back.
  // Content-Length says 3 and would cut the body short; the chunked framing takes precedence over
  // it. The extension after the semicolon is skipped, and "+1" is read as a size of 1.
  ASSERT_OK_AND_ASSIGN(auto none, r.responses({}));
  EXPECT_TRUE(none.empty());
  // These fail for different reasons: a character that is not hex, no digits at all, a sign with
  // nothing after it, a negative size, and 17 hex digits equal to 2^64, one more than 64 bits can
  // hold.
  for (const char* size : {"1g", "", "+", "-1", "10000000000000000"}) {
    SCOPED_TRACE(size);
    // The capital letter checks that the coding's name is matched without regard to case.
    // Otherwise the body would not be read as chunks and the error would be a different one.
    s.answer_raw(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n") + size + "\r\n{}\r\n0\r\n\r\n");
    auto e = r.execute("SELECT 1", {});
    ASSERT_FALSE(e);
    EXPECT_TRUE(is_unreachable(e.error().text));
    // Matching up to "Nothing" fixes the end of the reason: the general advice follows at once,
    // with no further detail in between.
    EXPECT_NE(e.error().text.find(": bad chunk size in reply. Nothing"), std::string::npos) << e.error().text;
  }
}

TEST(RemoteFailures, AReplyCutShortIsUnreachable) {
  HranaServer s(tree() / "primary.db");
  Remote r = client_of(s);
  // The head promises 50 bytes and 11 follow. What has arrived must not be handed to the JSON
  // parser as if it were complete, since that would give a "bad reply" error, which is not an
  // unreachable one.
  s.answer_raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"results\":");
  auto e = r.execute("SELECT 1", {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(is_unreachable(e.error().text)) << e.error().text;
}

// ---- where the token may go ----

sockaddr_storage address(const char* text) {
  // sockaddr_storage is large and aligned enough for either family. The zeroed start leaves port,
  // flow and scope fields at 0 without setting them.
  sockaddr_storage ss{};
  if (std::strchr(text, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
  }
  return ss;
}

TEST(RemoteToken, GoesOnlyToLoopbackAndPrivateAddresses) {
  struct Case {
    const char* addr;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.7.7", true},
      {"::1", true},
      {"fd00::5", true},
      {"fc12::1", true},
      {"::ffff:10.0.0.1", true},
      {"172.32.0.1", false},
      {"172.15.255.255", false},
      {"192.169.0.1", false},
      {"11.0.0.1", false},
      {"8.8.8.8", false},
      {"169.254.169.254", false},
      {"0.0.0.0", false},
      {"2001:db8::1", false},
      {"fe80::1", false},
      {"::ffff:8.8.8.8", false},
      {"::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    sockaddr_storage ss = address(c.addr);
    EXPECT_EQ(http::token_may_go_to(reinterpret_cast<const sockaddr*>(&ss)), c.allowed);
  }
}

// Resolution alone, with no connection made: the refusal comes before any traffic.
TEST(RemoteToken, APublicAddressIsRefusedAtResolutionOnlyWhenThereIsAToken) {
  auto with = http::resolve("192.0.2.10", 80, true);
  ASSERT_FALSE(with);
  // The flag tells this refusal apart from an ordinary resolution failure without matching on the
  // text.
  EXPECT_TRUE(with.error().token_withheld);
  EXPECT_EQ(with.error().text,
            "store.remote_token is sent only to loopback or private addresses, and 192.0.2.10 resolves to 192.0.2.10");
  // The same address passes without a token, so the rule guards the token and not the connection.
  EXPECT_OK(http::resolve("192.0.2.10", 80, false));
  EXPECT_OK(http::resolve("127.0.0.1", 80, true));
  EXPECT_OK(http::resolve("localhost", 80, true));
}

TEST(RemoteErrors, UnreachableIsTheMarkedPrefixAndPhrase) {
  // The text has to start with "remote store ", blank included and in lower case, and contain "is
  // unreachable" somewhere after it. The second row shows that the phrase need not follow the URL
  // directly, and the last that a caller's own prefix in front of the text defeats the match.
  struct Case {
    const char* text;
    bool unreachable;
  } cases[] = {
      {"remote store http://h (store.remote_url) is unreachable: x", true},
      {"remote store http://h: bad reply, is unreachable later", true},
      {"remote store http://h (store.remote_url) refused the request: HTTP 404: x", false},
      {"remote storehttp://h is unreachable", false},
      {"Remote store http://h is unreachable", false},
      {"claim: remote store http://h is unreachable", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unreachable(c.text), c.unreachable) << c.text;
}

// ---- configuration ----

void global_config(const std::string& toml) { write_file(tree() / "home" / ".jiv" / "config.toml", toml); }

TEST(RemoteSettings, OnlyNonBlankStringsCount) {
  // A value of the wrong TOML type counts as not set, as does a blank string or a store key that
  // is not a table. The URL is trimmed while the token keeps its blanks, so " tok " stays as
  // written. A URL that is present but unusable is an error and does not fall back to having no
  // store.
  struct Case {
    const char* toml;
    std::optional<std::string> url;    // nullopt: no store
    std::optional<std::string> token;  // of the store
    const char* error;                 // non-empty: a configuration error
  } cases[] = {
      {"", std::nullopt, std::nullopt, ""},
      {"[store]\nremote_url = 5\n", std::nullopt, std::nullopt, ""},
      {"[store]\nremote_url = \"  \"\n", std::nullopt, std::nullopt, ""},
      {"[store]\nremote_url = \" http://db.lan:9/ \"\n", "http://db.lan:9", std::nullopt, ""},
      {"[store]\nremote_url = \"http://db.lan\"\nremote_token = \" \\t\"\n", "http://db.lan", std::nullopt, ""},
      {"[store]\nremote_url = \"http://db.lan\"\nremote_token = \" tok \"\n", "http://db.lan", " tok ", ""},
      {"[store]\nremote_url = \"http://db.lan\"\nremote_token = 12\n", "http://db.lan", std::nullopt, ""},
      {"[store]\nremote_url = \"https://db.lan\"\n", std::nullopt, std::nullopt,
       R"(store.remote_url = "https://db.lan": only http:// URLs on a private network are supported)"},
      {"store = 1\n", std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    global_config(c.toml);
    // Calls the reader below configured(), which reads the file anew on each call. Going through
    // configured() would give the first row's answer for the rest of the table.
    auto got = settings::read_remote();
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_OK(got);
    ASSERT_EQ(got->has_value(), c.url.has_value());
    if (!c.url) continue;
    EXPECT_EQ((*got)->url, *c.url);
    EXPECT_EQ((*got)->token, c.token);
  }
}

TEST(RemoteSettings, SharingIsOnOnlyForTheBooleanTrue) {
  // The string "true" and the number 1 leave sharing off, so a mistyped setting never turns it on.
  struct Case {
    const char* toml;
    bool on;
  } cases[] = {
      {"", false},
      {"[store]\nshare_backlog = true\n", true},
      {"[store]\nshare_backlog = false\n", false},
      {"[store]\nshare_backlog = \"true\"\n", false},
      {"[store]\nshare_backlog = 1\n", false},
  };
  for (const auto& c : cases) {
    global_config(c.toml);
    EXPECT_EQ(settings::read_share_backlog(), c.on) << c.toml;
  }
}

// Run alone in a new process, so this is the process's first use.
TEST(RemoteSettings, TheFirstReadingIsKeptForTheProcess) {
  // configured() keeps its first answer for the life of the process, so a call made earlier by
  // another test would already have fixed it. In a shared process the test returns without
  // checking anything.
  if (!jiv::testing::alone_in_this_process()) return;
  global_config("[store]\nremote_url = \"http://first.lan\"\nshare_backlog = true\n");
  ASSERT_OK_AND_ASSIGN(auto first, configured());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->url, "http://first.lan");
  ASSERT_OK_AND_ASSIGN(auto shared, share_backlog());
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->url, "http://first.lan");

  // The new file changes the URL and also drops share_backlog. Both old answers must survive,
  // which shows that the sharing switch is kept as well as the client.
  global_config("[store]\nremote_url = \"http://second.lan\"\n");
  ASSERT_OK_AND_ASSIGN(auto again, configured());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, "http://first.lan");
  ASSERT_OK_AND_ASSIGN(auto still_shared, share_backlog());
  EXPECT_TRUE(still_shared);
}

}  // namespace
}  // namespace jiv::store_remote
