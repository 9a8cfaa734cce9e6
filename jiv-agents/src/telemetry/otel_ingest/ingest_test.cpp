/*
 * Runs ingest against real SQLite files and reads the stored rows back with SQL. The small
 * builders assemble OTLP JSON as plain text, innermost first: attr and str make an attribute,
 * record_of a log record, export_of the whole body. Most tests then take a path from fresh_store,
 * call ingest, and look at the outcome through rows_in and cell, each of which opens its own read
 * connection. Because the checks go through the file, they pin the stored texts, the dedupe keys
 * and the column values that other readers see, not just the return value.
 */
#include "telemetry/otel_ingest/ingest.h"

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "telemetry/otel_ingest/testing/busy_timeout.h"

namespace jiv::otel_ingest {
namespace {

namespace fs = std::filesystem;

// Gives a path inside an emptied directory, so rows left by an earlier run can't be mistaken for
// new ones through deduplication. The database file itself is not created, which lets a test tell
// whether ingest made it. Each test needs its own name to stay apart from the others.
fs::path fresh_store(const std::string& name) {
  auto dir = jiv::testing::tree() / "ingest" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir / "otel.db";
}

std::int64_t rows_in(const fs::path& db, const std::string& table) {
  auto c = store_conn::open_read(db);
  EXPECT_TRUE(c.has_value());
  // A count that comes back without a value becomes -1, which no expected row count can equal.
  return c->query_int("SELECT COUNT(*) FROM " + table).value().value_or(-1);
}

// One column of the only row a query selects, as text ("NULL" for SQL NULL).
std::string cell(const fs::path& db, const std::string& sql) {
  auto c = store_conn::open_read(db);
  EXPECT_TRUE(c.has_value());
  auto st = c->prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  auto row = st->step();
  // A failed step and a step that finds no row both fail here, so a wrong dedupe key in a WHERE
  // clause shows up with its SQL text.
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (st->is_null(0)) return "NULL";
  return st->col_text(0);
}

// The value is pasted in as raw JSON, so a caller can pass a wrapper such as {"intValue":"4"} or a
// bare 0.5. The key is not escaped.
std::string attr(std::string_view key, std::string_view value_json) {
  return R"({"key":")" + std::string(key) + R"(","value":)" + std::string(value_json) + "}";
}
// The text goes between quotes unescaped, so it must already be valid inside a JSON string.
std::string str(std::string_view key, std::string_view text) {
  return attr(key, R"({"stringValue":")" + std::string(text) + R"("})");
}

// An export of one resource and one scope holding `records` (JSON objects).
std::string export_of(const std::vector<std::string>& records, std::string_view resource = "") {
  std::string body = R"({"resourceLogs":[{)";
  if (!resource.empty()) body += R"("resource":)" + std::string(resource) + ",";
  body += R"("scopeLogs":[{"logRecords":[)";
  for (size_t i = 0; i < records.size(); ++i) body += (i ? "," : "") + records[i];
  return body + "]}]}]}";
}
// `extra` is member text without braces, such as "name":1, and is placed before the attributes.
std::string record_of(const std::vector<std::string>& attributes, std::string_view extra = "") {
  std::string r = R"({)";
  if (!extra.empty()) r += std::string(extra) + ",";
  r += R"("attributes":[)";
  for (size_t i = 0; i < attributes.size(); ++i) r += (i ? "," : "") + attributes[i];
  return r + "]}";
}

TEST(OtelIngest, EmptyObjectCreatesTheSchemaAndNoRows) {
  auto db = fresh_store("empty");
  ASSERT_OK(ingest(db, "{}"));
  EXPECT_EQ(rows_in(db, "api_requests"), 0);
  EXPECT_EQ(rows_in(db, "otel_events"), 0);
  EXPECT_EQ(cell(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                     "('api_requests_session_time','otel_events_session_time')"),
            "2");
  EXPECT_EQ(cell(db, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(cell(db, "PRAGMA user_version"), "0");
}

// Each level of the export is given a wrong JSON type in turn, and each must come back as
// BadRequest. In the case of the third record, two good records precede the bad one, so a check
// made record by record while writing would be caught.
TEST(OtelIngest, BadShapesAreRefusedAndTouchNothing) {
  auto db = fresh_store("bad");
  const std::string ok = record_of({str("event.name", "x")});
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "{"},
      {"trailing text", "{} x"},
      {"an array root", "[]"},
      {"resourceLogs an object", R"({"resourceLogs":{}})"},
      {"resourceLogs element a number", R"({"resourceLogs":[1]})"},
      {"scopeLogs a string", R"({"resourceLogs":[{"scopeLogs":"x"}]})"},
      {"scopeLogs element null", R"({"resourceLogs":[{"scopeLogs":[null]}]})"},
      {"logRecords an object", R"({"resourceLogs":[{"scopeLogs":[{"logRecords":{}}]}]})"},
      {"the third record a number", export_of({ok, ok, "3"})},
      {"attributes an object", export_of({R"({"attributes":{}})"})},
      {"a protobuf body", std::string("\x0a\x05\x12\x03\x0a\x01\x78", 7)},
  };
  for (const auto& c : cases) {
    auto r = ingest(db, c.body);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind, IngestError::Kind::BadRequest) << c.what;
    // The file must not even exist, which means that the whole body is checked before the database
    // is opened. All the cases share one path, so a file created by one of them would fail the
    // later ones too.
    EXPECT_FALSE(fs::exists(db)) << c.what;
  }
}

// Missing members count as empty: a scope without logRecords and a resource without scopeLogs add
// nothing, while the one empty record still gets an event row. Its defaults are "unknown", [] and
// {}, and the final 111 is three IS NULL tests that each yield 1.
TEST(OtelIngest, TheEmptyRecordsRowAndAbsentMembers) {
  auto db = fresh_store("bare");
  ASSERT_OK(ingest(db, R"({"resourceLogs":[{"scopeLogs":[{}, {"logRecords":[{}]}]}, {}]})"));
  EXPECT_EQ(rows_in(db, "otel_events"), 1);
  EXPECT_EQ(cell(db, "SELECT event_name || '|' || attributes || '|' || resource || '|' || "
                     "(ts IS NULL) || (session_id IS NULL) || (prompt_id IS NULL) FROM otel_events"),
            "unknown|[]|{}|111");
  EXPECT_EQ(rows_in(db, "api_requests"), 0);
}

// Both tables are keyed for repeats, so an exporter that resends a body gets success again and the
// counts stay at 2 and 1. The user_prompt record has no session id, yet it is kept as an event,
// with its prompt already masked in the stored text.
TEST(OtelIngest, TheSameBodyTwiceAddsNothing) {
  auto db = fresh_store("twice");
  auto body = export_of({record_of({str("event.name", "api_request"), str("session.id", "s1"), str("request_id", "r1")}),
                         record_of({str("event.name", "user_prompt"), str("prompt", "secret")})},
                        R"({"attributes":[]})");
  ASSERT_OK(ingest(db, body));
  ASSERT_OK(ingest(db, body));
  EXPECT_EQ(rows_in(db, "otel_events"), 2);
  EXPECT_EQ(rows_in(db, "api_requests"), 1);
  EXPECT_EQ(cell(db, "SELECT attributes FROM otel_events WHERE event_name='user_prompt'"),
            R"([{"key":"event.name","value":{"stringValue":"user_prompt"}},{"key":"prompt","value":{"stringValue":"<REDACTED>"}}])");
}

// One export covers the choices made for a request row: the session it needs, which cost attribute
// wins, which number forms are accepted, and how the dedupe key is built. Each record is found
// again by that key, "rid:" with the request id, or "sid:" with session, sequence and timestamp
// when there is no request id.
TEST(OtelIngest, RequestRowsAndTheirColumns) {
  auto db = fresh_store("requests");
  auto rec = [](std::vector<std::string> extra) {
    std::vector<std::string> a = {str("event.name", "api_request")};
    a.insert(a.end(), extra.begin(), extra.end());
    return record_of(a);
  };
  auto body = export_of({
      rec({str("request_id", "no-session")}),
      rec({str("session.id", "s"), str("request_id", "trunc"), attr("cost_usd", R"({"doubleValue":0.1234567})")}),
      rec({str("session.id", "s"), str("request_id", "micros"), attr("cost_usd_micros", R"({"intValue":"1500"})"),
           attr("cost_usd", R"({"doubleValue":9})")}),
      rec({str("session.id", "s"), str("request_id", "tokens"), attr("input_tokens", R"({"intValue":12.0})"),
           attr("output_tokens", R"({"intValue":"12.5"})"), attr("cache_read_tokens", R"({"intValue":"+7"})"),
           attr("cache_creation_tokens", R"({"intValue":-3})"), attr("cost_usd", R"({"intValue":"2"})"),
           str("model", "m1"), str("skill.name", "sk"), str("plugin.name", "pl"), str("agent.name", "ag"),
           str("event.timestamp", "2025-03-02T12:00:00Z")}),
      rec({str("session.id", "s"), str("request_id", "dup"), str("model", "first")}),
      rec({str("session.id", "s"), str("request_id", "dup"), str("model", "second")}),
      rec({str("session.id", "s"), str("event.sequence", "4"), str("event.timestamp", "T"), attr("cost_usd", "0.5")}),
      rec({str("session.id", "s"), attr("cost_usd", R"({"stringValue":"1"})")}),
  });
  ASSERT_OK(ingest(db, body));
  EXPECT_EQ(rows_in(db, "otel_events"), 8);
  // Of the eight records, one lacks a session id and one repeats the request id "dup", which
  // leaves six. Both "dup" records remain as events because their model differs, and so does their
  // text.
  EXPECT_EQ(rows_in(db, "api_requests"), 6);
  EXPECT_EQ(cell(db, "SELECT COUNT(*) FROM api_requests WHERE dedupe_key='rid:no-session'"), "0");
  // 0.1234567 dollars is 123456.7 micros, and the fraction is cut off rather than rounded up to
  // 123457.
  EXPECT_EQ(cell(db, "SELECT cost_usd_micros FROM api_requests WHERE dedupe_key='rid:trunc'"), "123456");
  // cost_usd_micros wins over cost_usd when both are present; otherwise the 9 dollars would give
  // 9000000.
  EXPECT_EQ(cell(db, "SELECT cost_usd_micros FROM api_requests WHERE dedupe_key='rid:micros'"), "1500");
  // quote() turns an SQL NULL into the text NULL, since a bare NULL would make the whole || chain
  // NULL. The 12.0 and "12.5" token counts are not integers and are stored as NULL, "+7" and -3
  // are accepted, and a cost of "2" dollars becomes 2000000 micros.
  EXPECT_EQ(cell(db, "SELECT quote(input_tokens)||quote(output_tokens)||','||cache_read_tokens||','||"
                     "cache_creation_tokens||','||cost_usd_micros||','||model||skill_name||plugin_name||agent_name||ts "
                     "FROM api_requests WHERE dedupe_key='rid:tokens'"),
            "NULLNULL,7,-3,2000000,m1skplag2025-03-02T12:00:00Z");
  // The first row for a key stays; a later one with the same request id does not overwrite the
  // model.
  EXPECT_EQ(cell(db, "SELECT model FROM api_requests WHERE dedupe_key='rid:dup'"), "first");
  EXPECT_EQ(cell(db, "SELECT cost_usd_micros FROM api_requests WHERE dedupe_key='sid:s:4:T'"), "500000");
  // Absent sequence and timestamp leave their places in the key empty, hence the two trailing
  // colons. The cost given as a stringValue is not read as a number, but the row is still written
  // with a NULL cost.
  EXPECT_EQ(cell(db, "SELECT quote(cost_usd_micros) FROM api_requests WHERE dedupe_key='sid:s::'"), "NULL");
}

// prompt.id is present here but holds an intValue, which has no string text, so the lookup moves
// on to prompt_id. The fallback therefore depends on a usable string and not merely on whether the
// first key exists.
TEST(OtelIngest, PromptIdFallsBackToTheUnderscoreName) {
  auto db = fresh_store("prompt");
  ASSERT_OK(ingest(db, export_of({record_of({attr("prompt.id", R"({"intValue":"4"})"), str("prompt_id", "p-9"),
                                             str("event.name", "user_prompt"), str("session.id", "s")})})));
  EXPECT_EQ(cell(db, "SELECT prompt_id || session_id FROM otel_events"), "p-9s");
}

// Covers both ends of the 64-bit range and one step past the maximum, as text and as a JSON
// number. 1e3 is refused although its value is whole, because JSON parsing makes it a
// floating-point number. Text gets no trimming, so " 5" fails, and a sign without digits fails as
// well.
TEST(OtelIngest, ValueI64Forms) {
  struct Case {
    std::string_view json;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"intValue":"9223372036854775807"})", INT64_MAX},
      {R"({"intValue":"-9223372036854775808"})", INT64_MIN},
      {R"({"intValue":"9223372036854775808"})", std::nullopt},
      {R"({"intValue":9223372036854775807})", INT64_MAX},
      {R"({"intValue":9223372036854775808})", std::nullopt},
      {R"({"intValue":-5})", -5},
      {R"({"intValue":1e3})", std::nullopt},
      {R"({"intValue":" 5"})", std::nullopt},
      {R"({"intValue":"+"})", std::nullopt},
      {R"({"intValue":true})", std::nullopt},
      {R"({"doubleValue":5})", std::nullopt},
      {R"(42)", 42},
      {R"("42")", 42},
      {R"(4.5)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(value_i64(*json_text::parse(c.json)), c.want) << c.json;
}

// Pins the exact bytes behind an event's key: compact redacted attributes, a NUL byte, compact
// resource, then timeUnixNano as JSON text, quotes included. Changing any of these would give a
// resent record a new key and store it twice. The two records differ only in the time, and that
// alone keeps them as separate rows.
TEST(OtelIngest, DedupeKeyIsTheDigestOfTheStoredTextsAndTheTime) {
  auto db = fresh_store("key");
  std::string base = R"("attributes":[{"key":"event.name","value":{"stringValue":"tool_result"}},)"
                     R"({"key":"stdout","value":{"stringValue":"secret\nline é"}}])";
  std::string with_time = "{\"timeUnixNano\":\"1700000000000000000\"," + base + "}";
  std::string without = "{" + base + "}";
  std::string resource = R"({"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}}], "n": 1.5})";
  ASSERT_OK(ingest(db, export_of({with_time, without}, resource)));
  EXPECT_EQ(rows_in(db, "otel_events"), 2);
  std::string attributes_text =
      R"([{"key":"event.name","value":{"stringValue":"tool_result"}},{"key":"stdout","value":{"stringValue":"<REDACTED>"}}])";
  std::string resource_text = R"({"attributes":[{"key":"service.name","value":{"stringValue":"claude-code"}}],"n":1.5})";
  // The separator is built as a one-character string because appending the literal "\0" would add
  // nothing.
  std::string bytes = attributes_text + std::string(1, '\0') + resource_text + "\"1700000000000000000\"";
  std::string key = digest::hex(digest::sha256(bytes));
  EXPECT_EQ(cell(db, "SELECT attributes || '|' || resource FROM otel_events WHERE dedupe_key='" + key + "'"),
            attributes_text + "|" + resource_text);
  // Without a time nothing follows the resource, not even a placeholder such as null.
  std::string plain = digest::hex(digest::sha256(attributes_text + std::string(1, '\0') + resource_text));
  EXPECT_EQ(cell(db, "SELECT COUNT(*) FROM otel_events WHERE dedupe_key='" + plain + "'"), "1");
}

// The body is valid, so the failure comes from opening the store and must be reported as Storage,
// not BadRequest.
TEST(OtelIngest, StorageFailureWritesNothing) {
  auto dir = jiv::testing::tree() / "ingest" / "blocked";
  fs::remove_all(dir);
  fs::create_directories(dir / "otel.db");  // a directory where the file should be
  auto r = ingest(dir / "otel.db", "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IngestError::Kind::Storage);
}

// A writer holding the lock past the busy wait fails the request whole: the
// events written before the blocked request row are rolled back with it.
TEST(OtelIngest, AHeldWriteLockFailsTheWholeRequest) {
  auto db = fresh_store("locked");
  // Creates the schema up front, so the counts after the blocked request have tables to read.
  ASSERT_OK(ingest(db, "{}"));
  auto body = export_of({record_of({str("event.name", "api_request"), str("session.id", "s"), str("request_id", "r")})});
  // Must be in place before the blocked ingest, which would otherwise wait the full five seconds
  // for the lock.
  testing::ShortBusyWait short_wait(std::chrono::milliseconds(50));
  {
    store_conn::OpenOptions opts;
    opts.sqlite_defaults = true;
    auto holder = store_conn::open_write(db, opts);
    ASSERT_OK(holder);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without having to write anything first.
    ASSERT_OK(holder->exec("BEGIN IMMEDIATE"));
    auto r = ingest(db, body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, IngestError::Kind::Storage);
    EXPECT_NE(r.error().message().find("locked"), std::string::npos) << r.error().message();
    ASSERT_OK(holder->exec("ROLLBACK"));
  }
  EXPECT_EQ(rows_in(db, "otel_events"), 0);
  // The same body succeeds once the lock is gone, so the failed attempt left no key behind that
  // would make the retry look like a repeat.
  ASSERT_OK(ingest(db, body));
  EXPECT_EQ(rows_in(db, "otel_events"), 1);
  EXPECT_EQ(rows_in(db, "api_requests"), 1);
}

}  // namespace
}  // namespace jiv::otel_ingest
