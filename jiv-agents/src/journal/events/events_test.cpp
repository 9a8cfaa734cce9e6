/*
 * Drives the emitter against a real event store and reads the result back from the database, so
 * the tests see the text that was stored and not what the emitter meant to write. They cover the
 * envelope's exact text, the payload shapes taken and refused, the size cap at its edge, store
 * refusals, and held emits compared with direct ones. The last test covers the limits document,
 * whose cap of 65536 the size tests write out as a plain number. Checks by index or count rely on
 * a journal that starts empty.
 */
#include "journal/events/events.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/testing/fixed_clock.h"
#include "journal/event_store/append.h"
#include "journal/events/events_limits.h"
#include "store/store_conn/store_conn.h"

namespace jiv::events {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

// The emitter is given the .jsonl path, but the helpers below read events.db in the same
// directory, where the store keeps the lines.
fs::path journal() { return tree() / "p/events.jsonl"; }

std::vector<std::string> stored_lines() {
  std::vector<std::string> out;
  auto c = store_conn::open_read(tree() / "p/events.db");
  // A database that cannot be opened reads as no lines, so callers check the count before they
  // index.
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  while (st && *st->step()) out.push_back(st->col_text(0));
  return out;
}

// n counts repeats of unit, not bytes: 30000 repeats of a two-byte character make a string of
// 60000 bytes.
Json data_with_string(std::size_t n, const std::string& unit = "x") {
  Json d = Json::object();
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  d["k"] = s;
  return d;
}

TEST(EventEmitter, WritesTheEnvelopeInOrderOnOneLine) {
  EventEmitter em(journal(), "test");
  Json d = Json::object();
  d["zeta"] = "a\nb";
  d["alpha"] = 1;
  ASSERT_TRUE(em.emit("x", d));
  auto lines = stored_lines();
  ASSERT_EQ(lines.size(), 1u);
  // zeta before alpha shows that the data keeps insertion order and is not sorted, and the escaped
  // line feed shows that a text with a line break still gives one line.
  std::regex shape(
      R"(^\{"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","type":"x","source":"test","data":\{"zeta":"a\\nb","alpha":1\}\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

// The line is written member by member; it must be exactly the compact text
// of the envelope value {ts, type, source, data}, whatever the data holds.
TEST(EventEmitter, TheLineIsTheCompactTextOfItsEnvelope) {
  std::vector<Json> payloads;
  payloads.push_back(Json::object());
  payloads.push_back(Json{{"s", "quote \" slash \\ tab \t nl \n"}, {"ctl", std::string("\x01\x7f")}});
  payloads.push_back(Json{{"u", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, {"bad", std::string("\xff\xfe")}});
  payloads.push_back(Json{{"n", -7}, {"u", 18446744073709551615ULL}, {"f", 2.0}, {"g", 0.1}, {"inf", INFINITY}});
  payloads.push_back(Json{{"nested", Json{{"a", Json::array({1, "x", nullptr, true})}, {"b", Json::object()}}}});
  EventEmitter em(journal(), "test");
  for (const auto& data : payloads) ASSERT_TRUE(em.emit("x", data)) << data.dump();
  auto lines = stored_lines();
  ASSERT_EQ(lines.size(), payloads.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto parsed = json_text::parse(lines[i]);
    ASSERT_TRUE(parsed) << lines[i];
    // Only the time is taken from the stored line, since the test cannot know it beforehand. The
    // data comes from the original payload and not from the parsed line, so a value changed on its
    // way into the store would show up as a difference.
    Json env = Json::object();
    env["ts"] = (*parsed)["ts"];
    env["type"] = "x";
    env["source"] = "test";
    env["data"] = payloads[i];
    EXPECT_EQ(lines[i], json_text::compact_dumps(env, /*ensure_ascii=*/false)) << i;
  }
}

TEST(EventEmitter, NullAndEmptyFieldsStoreAnEmptyObject) {
  EventEmitter em(journal(), "test");
  ASSERT_TRUE(em.emit("x", Json()));
  ASSERT_TRUE(em.emit_fields("tick", Json::object()));
  auto lines = stored_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("data":{}})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("type":"tick","source":"test","data":{}})"), std::string::npos);
}

TEST(EventEmitter, NonObjectPayloadsAreRefusedBeforeAnythingIsWritten) {
  EventEmitter em(journal(), "test");
  for (const Json& p : {Json::array({1}), Json("s"), Json(3), Json(true)}) {
    auto r = em.emit("x", p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, EmitError::Kind::NotObject);
    EXPECT_EQ(r.error().message(), "event payload was not a JSON object");
  }
  // Emitting creates the database, so its absence shows that the payload was refused before the
  // store was reached.
  EXPECT_FALSE(fs::exists(tree() / "p/events.db"));
}

TEST(EventEmitter, OversizedDataBecomesTheMarker) {
  EventEmitter em(journal(), "test");
  // {"k":"..."} frames the string with 8 bytes.
  ASSERT_TRUE(em.emit("x", data_with_string(65536 - 8)));
  // One byte over the cap: the string has 65529 letters, and with the 8 framing bytes the data
  // measures 65537. The stored type becomes the marker's, so the spawn's own type survives only as
  // intended_kind.
  ASSERT_TRUE(em.emit("agent_spawned", data_with_string(65537 - 8)));
  auto lines = stored_lines();
  ASSERT_EQ(lines.size(), 2u);
  // The 68 bytes are 6 for the opening and ts key, 26 for the quoted time, 8 and 3 for type, 10
  // and 6 for source, 8 for the data key and 1 for the closing brace. A longer type or source
  // would change the sum.
  EXPECT_EQ(lines[0].size(), 65536u + 68u);  // the envelope frame of a type "x" from "test"
  auto marker = json_text::parse(lines[1]);
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["type"], "event_payload_too_large");
  EXPECT_EQ(json_text::compact_dumps((*marker)["data"]), R"({"intended_kind":"agent_spawned","size":65537})");
}

TEST(EventEmitter, NonAsciiPayloadIsMeasuredLikeTheValidator) {
  // 30000 two-byte characters: 60008 UTF-8 bytes, 180008 in the validator's measure.
  EventEmitter em(journal(), "test");
  // Each character counts as its six-character ASCII escape, so 30000 * 6 + 8 = 180008, over the
  // cap although the UTF-8 text would fit.
  auto r = em.emit("x", data_with_string(30000, "\xc3\xa9"));
  ASSERT_OK(r);
  auto lines = stored_lines();
  ASSERT_EQ(lines.size(), 1u);
  auto marker = json_text::parse(lines[0]);
  EXPECT_EQ((*marker)["type"], "event_payload_too_large");
  EXPECT_EQ((*marker)["data"]["size"], 180008);
}

TEST(EventEmitter, StoreRefusalsComeBackAsStoreRefused) {
  EventEmitter em(journal(), "nobody-knows-me");
  auto r = em.emit("x", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EmitError::Kind::StoreRefused);
  // rfind() with position 0 matches only at the start, which leaves the store free to add more
  // text after the source name.
  EXPECT_EQ(
      r.error().message().rfind("event store refused the write: event-judged: unknown source: 'nobody-knows-me'", 0),
      0u)
      << r.error().message();
  EXPECT_EQ((EmitError{EmitError::Kind::Io, "bad"}).message(), "event io error: bad");
}

// Events held by a batch are stored as the same emits store them one by one,
// stamped when emitted: payloads of every shape, the oversize marker, an event
// the store refuses (the others stored all the same) and a spawn, which is
// never held and so is stored after what was held before it.
TEST(EventEmitter, UncheckedEmitsInABatchStoreWhatEmitsOneByOneStore) {
  struct Step {
    const char* source;
    const char* type;
    Json payload;
  };
  Json ordered = Json::object();
  ordered["zeta"] = "a\nb";
  ordered["alpha"] = 1;
  const std::vector<Step> script = {
      {"daemon", "agent_inconsistent", Json{{"name", "a"}, {"reason", "r"}}},
      {"daemon", "x", Json()},
      {"daemon", "x", Json::array({1})},
      {"daemon", "x", ordered},
      {"daemon", "x", data_with_string(65537 - 8)},
      {"nobody-knows-me", "x", Json::object()},
      {"daemon", "row_lifecycle_observed", Json{{"row", "a"}, {"cause", "pid_proven"}}},
      {"daemon", "agent_spawned", Json{{"name", "a"}}},
      {"daemon", "reconcile_done", Json{{"updated", 1}}},
  };
  auto lines_in = [](const fs::path& db) {
    std::vector<std::string> out;
    auto c = store_conn::open_read(db);
    if (!c) return out;
    // The sequence number is part of each compared string, so the two journals must agree on order
    // and numbering as well as on text.
    auto st = c->prepare("SELECT seq || ' ' || line FROM events ORDER BY seq");
    while (st && *st->step()) out.push_back(st->col_text(0));
    return out;
  };
  std::size_t stored_with_the_spawn = 0;
  auto play = [&](const fs::path& j, bool batched) {
    // Both runs start at the same instant and advance 1 ms per step, also for steps that store
    // nothing, so equal steps carry equal times and whole lines can be compared. A held line
    // stamped at storing time would differ.
    time_text::testing::FixedClock clock(time_text::Clock::time_point(std::chrono::milliseconds(1704067200000)));
    std::optional<event_store::AppendBatch> batch;
    // Destroyed when play() returns, and before the clock, which was declared first. The journals
    // are therefore compared only after the batch has ended.
    if (batched) batch.emplace();
    for (const auto& st : script) {
      EventEmitter em(j, st.source);
      if (batched)
        em.emit_unchecked(st.type, st.payload);
      else
        (void)em.emit(st.type, st.payload);
      // The string_view makes this compare characters; two const char* values would compare as
      // addresses.
      if (batched && st.type == std::string_view("agent_spawned"))
        stored_with_the_spawn = lines_in(j.parent_path() / "events.db").size();
      clock.advance(std::chrono::milliseconds(1));
    }
  };
  play(tree() / "one/events.jsonl", false);
  play(tree() / "held/events.jsonl", true);
  auto one_by_one = lines_in(tree() / "one/events.db");
  // Nine steps give seven lines: the array payload is refused by the emitter and the unknown
  // source by the store.
  EXPECT_EQ(one_by_one.size(), 7u);
  EXPECT_EQ(lines_in(tree() / "held/events.db"), one_by_one);
  // Of the seven steps before the spawn two store nothing, so 5 held lines plus the spawn make 6;
  // reconcile_done comes later and is still held at that point.
  EXPECT_EQ(stored_with_the_spawn, 6u) << "the spawn and everything held before it";
}

TEST(EventsLimits, EmbeddedDocumentAndStrictParsing) {
  EXPECT_EQ(events_limits::max_data_bytes(), 65536u);
  EXPECT_EQ(events_limits::limits().data_size_encoding, "compact-json-ascii-v1");
  struct Case {
    const char* text;
    bool ok;
  };
  // Apart from the first, each case breaks one rule: a missing key, an unknown key, a wrong type
  // or a repeated key. The repeated key is refused by the TOML parser itself, before the loop over
  // the keys sees it.
  for (Case k : {Case{"max_data_bytes = 1\ndata_size_encoding = \"e\"\n", true}, Case{"max_data_bytes = 1\n", false},
                 Case{"data_size_encoding = \"e\"\n", false},
                 Case{"max_data_bytes = 1\ndata_size_encoding = \"e\"\nextra = 2\n", false},
                 Case{"max_data_bytes = \"1\"\ndata_size_encoding = \"e\"\n", false},
                 Case{"max_data_bytes = 1\ndata_size_encoding = 5\n", false},
                 Case{"max_data_bytes = 1\nmax_data_bytes = 2\ndata_size_encoding = \"e\"\n", false},
                 Case{"max_data_bytes = 1.5\ndata_size_encoding = \"e\"\n", false}}) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(events_limits::parse(k.text).has_value(), k.ok);
  }
}

}  // namespace
}  // namespace jiv::events
