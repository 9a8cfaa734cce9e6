#include "journal/event_store/append.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "journal/event_store/coverage.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/lost_rows.h"
#include "journal/event_store/query.h"
#include "store/store_conn/testing/store_conn_test_util.h"

namespace jiv::event_store {
namespace {

namespace fs = std::filesystem;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;
using json_text::Json;
using ms = std::chrono::milliseconds;

// Records the pauses between an append's tries while it lives; each pause still
// sleeps, after `during` has run once for it.
struct RecordedPauses {
  std::vector<ms> seen;
  std::function<void()> during;
  RecordedPauses() {
    set_append_retry_pause([this](ms d) {
      seen.push_back(d);
      if (during) during();
      std::this_thread::sleep_for(d);
    });
  }
  ~RecordedPauses() { set_append_retry_pause(nullptr); }
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;
};

fs::path journal() { return tree() / "proj/events.jsonl"; }
fs::path store() { return tree() / "proj/events.db"; }

std::string line_of(const std::string& type, const std::string& source, const std::string& data,
                    const std::string& ts = "2024-01-01T00:00:00.000Z") {
  return R"({"ts":")" + ts + R"(","type":")" + type + R"(","source":")" + source + R"(","data":)" + data + "}";
}

std::int64_t count_rows(const fs::path& db, const char* where = "1") {
  auto c = store_conn::open_read(db);
  if (!c) return -1;
  auto n = c->query_int(std::string("SELECT count(*) FROM events WHERE ") + where);
  return n && *n ? **n : -1;
}

// Every column of every stored row, then the observation tables' rows, each
// table closed by "--".
std::vector<std::string> stored_rows(const fs::path& db) {
  auto c = store_conn::open_read(db);
  std::vector<std::string> rows;
  if (!c) return rows;
  for (const char* q :
       {"SELECT seq || '|' || event_id || '|' || hex(row_hash) || '|' || ts_ms || '|' || type || '|' || source || '|' "
        "|| ifnull(scope, '-') || '|' || retention_class || '|' || ifnull(session_id, '-') || '|' || ifnull(node_id, "
        "'-') || '|' || ifnull(pr_number, '-') || '|' || ifnull(head_sha, '-') || '|' || ifnull(repo, '-') || '|' || "
        "ifnull(caused_by, '-') || '|' || ifnull(reject_reason, '-') || '|' || line FROM events ORDER BY seq",
        "SELECT obs_type || '|' || subject || '|' || ts_ms || '|' || line FROM event_observation_pending ORDER BY "
        "ts_ms",
        "SELECT obs_type || '|' || subject || '|' || fingerprint || '|' || window_started_ms || '|' || "
        "window_finished_ms FROM event_observation_state ORDER BY subject"}) {
    auto st = c->prepare(q);
    if (!st) return rows;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      rows.push_back(st->col_text(0));
    }
    rows.push_back("--");
  }
  return rows;
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = read_file(file), cur;
  for (char ch : text) {
    if (ch == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  return out;
}

std::vector<std::string> stored_lines(const fs::path& db) {
  std::vector<std::string> out;
  auto c = store_conn::open_read(db);
  if (!c) return out;
  auto st = c->prepare("SELECT line FROM events ORDER BY seq");
  if (!st) return out;
  while (true) {
    auto more = st->step();
    if (!more || !*more) break;
    out.push_back(st->col_text(0));
  }
  return out;
}

// The question ids of question-journal lines, in order.
std::vector<std::string> question_ids(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    auto v = json_text::parse(l);
    out.push_back(v && v->contains("data") ? (*v)["data"].value("question_id", "?") : "?");
  }
  return out;
}

TEST(AppendEnvelope, StoresOnceAndAcknowledgesARepeat) {
  std::string line = line_of("x", "test", R"({"n":1})");
  auto a = append_envelope(journal(), "  " + line + "\n");
  ASSERT_OK(a);
  EXPECT_TRUE(a->inserted);
  EXPECT_FALSE(a->observed);
  EXPECT_EQ(a->store, store());
  EXPECT_EQ(a->retention_class, "durable");
  EXPECT_EQ(a->event_id, "evt:" + hex(sha256(line)));
  EXPECT_EQ(a->event_id.size(), 68u);
  auto b = append_envelope(journal(), line);
  ASSERT_OK(b);
  EXPECT_FALSE(b->inserted);
  EXPECT_EQ(b->seq, a->seq);
  EXPECT_EQ(b->event_id, a->event_id);
  EXPECT_EQ(count_rows(store()), 1);
  // The stored line is the trimmed text.
  auto c = store_conn::open_read(store());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->query_text("SELECT line FROM events")->value_or(""), line);
}

TEST(AppendEnvelope, RefusalsStoreNothing) {
  struct Case {
    std::string line;
    std::string message;
  };
  const std::string s = store().string();
  std::vector<Case> cases = {
      {line_of("x", "test", "{}") + "\n" + line_of("x", "test", "{}"),
       s + ": envelope must be a single line (refused: embedded newline)"},
      {"{\"ts\":\r1}", s + ": envelope must be a single line (refused: embedded newline)"},
      {"[1]", s + ": envelope is not a JSON object"},
      {line_of("no_such_type", "test", "{}"), "event-judged: unknown event type: no_such_type"},
      {line_of("claim_acquired", "legacy", R"({"key":1,"holder":1,"pid":1,"host":1,"acquired_at":1})"),
       "event-judged: event type claim_acquired does not allow source 'legacy' (declared: ['hook', 'jiv-loop', "
       "'megatron', 'megawalk', 'target'])"},
      {line_of("x", "test", R"({"k":")" + std::string(65600, 'x') + R"("})"),
       "event-judged: event data exceeds max_data_bytes (got 65608, limit 65536)"},
      {line_of("x", "test", R"({"scope":"b,a"})"), s + ": data.scope is not a canonical team scope: b,a"},
      {line_of("x", "test", R"({"scope":"a, b"})"), s + ": data.scope is not a canonical team scope: a, b"},
      {line_of("x", "test", R"({"scope":"a,a"})"), s + ": data.scope is not a canonical team scope: a,a"},
      {line_of("x", "test", R"({"scope":""})"), s + ": data.scope is not a canonical team scope: "},
      {line_of("x", "test", R"({"scope":"a b"})"), s + ": data.scope is not a canonical team scope: a b"},
      {line_of("", "test", "{}"), "event-judged: unknown event type: "},
      {line_of("x", "test", "{}", "yesterday"), s + ": envelope ts is not RFC3339: yesterday"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.line.substr(0, 120));
    auto r = append_envelope(journal(), k.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
  }
  auto bad_json = append_envelope(journal(), "{nope");
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().message().rfind(s + ": envelope is not valid JSON: ", 0), 0u)
      << bad_json.error().message();
  EXPECT_FALSE(fs::exists(store())) << "validation failures must not even create the store";
  EXPECT_FALSE(fs::exists(fs::path(s + ".lost.jsonl")));
}

TEST(AppendEnvelope, AcceptedEdgeForms) {
  // An escaped line feed inside a string is one line.
  ASSERT_TRUE(append_envelope(journal(), line_of("x", "test", R"({"t":"a\nb"})")));
  // The validator knows no empty source, so the store's own acceptance of one is never reached.
  auto empty_source = append_envelope(journal(), line_of("x", "", "{}"));
  ASSERT_FALSE(empty_source);
  EXPECT_EQ(empty_source.error().message().rfind("event-judged: unknown source: '' (allowed: ", 0), 0u);
  ASSERT_TRUE(append_envelope(journal(), line_of("x", "test", R"({"scope":"a,b"})")));
  ASSERT_TRUE(append_envelope(journal(), line_of("stop_decision", "test", R"({"scope":""})")));
  ASSERT_TRUE(append_envelope(journal(), line_of("x", "test", R"({"scope":7})")));
  auto ts = append_envelope(journal(), line_of("x", "test", R"({"n":9})", "2024-01-01T00:00:00.9999Z"));
  ASSERT_OK(ts);
  EXPECT_EQ(count_rows(store(), "scope = 'a,b'"), 1);
  EXPECT_EQ(count_rows(store(), "scope IS NULL"), 3);
  EXPECT_EQ(count_rows(store(), "scope = ''"), 1);
  EXPECT_EQ(count_rows(store(), "ts_ms = 1704067200999"), 1);
}

TEST(AppendEnvelope, CallerIdCollisionsAndReadback) {
  std::string one = line_of("x", "test", R"({"n":1})");
  std::string two = line_of("x", "test", R"({"n":2})");
  ASSERT_TRUE(append_envelope(journal(), one, std::string("id-1")));
  auto clash = append_envelope(journal(), two, std::string("id-1"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(),
            store().string() + ": identity collision on event_id id-1: stored envelope differs");
  auto moved = append_envelope(journal(), one, std::string("id-2"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message().rfind(store().string() + ": readback failed after append: ", 0), 0u)
      << moved.error().message();
  EXPECT_EQ(count_rows(store()), 1);
}

// An id that names the event: a later line under it (the same event seen again,
// at another time) is the stored row, neither a second row nor a lost one; a
// line that is no envelope is refused all the same.
TEST(AppendEnvelope, AnIdThatNamesTheEventKeepsTheFirstLineStored) {
  std::string first = line_of("x", "test", R"({"n":1})");
  std::string later = line_of("x", "test", R"({"n":2})");
  auto stored = append_envelope_once(journal(), first, "once-1");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->inserted);
  for (const std::string& again : {later, first}) {
    auto seen = append_envelope_once(journal(), again, "once-1");
    ASSERT_TRUE(seen) << seen.error().message();
    EXPECT_FALSE(seen->inserted);
    EXPECT_EQ(seen->seq, stored->seq);
  }
  auto other = append_envelope_once(journal(), later, "once-2");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_TRUE(other->inserted);
  EXPECT_FALSE(append_envelope_once(journal(), "{\"v\":1}", "once-3"));
  EXPECT_EQ(count_rows(store()), 2);
  EXPECT_FALSE(fs::exists(fs::path(store().string() + ".lost.jsonl")));
  // The plain append still refuses the same clash, and records it.
  EXPECT_FALSE(append_envelope(journal(), line_of("x", "test", R"({"n":3})"), std::string("once-1")));
}

// A caller that appends a line once under its own id finds the id a line is
// already stored under, whatever blanks surround the text it hands over.
TEST(AppendEnvelope, StoredEventIdIsTheIdALineWasStoredUnder) {
  std::string one = line_of("x", "test", R"({"n":1})");
  std::string two = line_of("x", "test", R"({"n":2})");
  auto before = stored_event_id(journal(), one);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(*before, std::nullopt) << "no store yet";
  ASSERT_TRUE(append_envelope(journal(), one, std::string("close:q-1")));
  for (const std::string& asked : {one, "  " + one + "\n", "\u00a0" + one}) {
    auto id = stored_event_id(journal(), asked);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, std::optional<std::string>("close:q-1")) << asked;
  }
  auto other = stored_event_id(journal(), two);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*other, std::nullopt);
}

// A type the observation gate may hold and one it never holds take different
// routes through the transaction; both must answer the same way.
TEST(AppendEnvelope, RepeatCollisionAndMovedLineOnBothRoutes) {
  struct Case {
    const char* type;
    const char* data_one;
    const char* data_two;
  };
  for (const Case& k : std::vector<Case>{
           {"x", R"({"n":1})", R"({"n":2})"},
           {"guard_decision", R"({"decision":"deny","guard":"g","tool":"t"})",
            R"({"decision":"deny","guard":"g","tool":"u"})"},
       }) {
    SCOPED_TRACE(k.type);
    fs::path j = tree() / k.type / "events.jsonl";
    fs::path db = tree() / k.type / "events.db";
    std::string one = line_of(k.type, "hook", k.data_one);
    std::string two = line_of(k.type, "hook", k.data_two);
    ASSERT_OK(append_envelope(j, line_of(k.type, "hook", k.data_two, "2024-01-02T00:00:00.000Z")));
    auto first = append_envelope(j, one, std::string("id-1"));
    ASSERT_OK(first);
    EXPECT_TRUE(first->inserted);
    EXPECT_FALSE(first->observed);
    EXPECT_EQ(count_rows(db, "event_id = 'id-1' AND seq = 2"), 1) << first->seq;
    EXPECT_EQ(first->seq, 2);
    auto again = append_envelope(j, one, std::string("id-1"));
    ASSERT_OK(again);
    EXPECT_FALSE(again->inserted);
    EXPECT_EQ(again->seq, first->seq);
    auto clash = append_envelope(j, two, std::string("id-1"));
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message(), db.string() + ": identity collision on event_id id-1: stored envelope differs");
    auto moved = append_envelope(j, one, std::string("id-2"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), db.string() + ": readback failed after append: no row carries event_id id-2");
    EXPECT_EQ(count_rows(db), 2);
  }
}

// A program that keeps a store open appends through the statements its
// connection keeps; left-over bindings of an earlier append must never leak into
// a later one. The same script of appends gives the same receipts, refusals and
// stored rows whether every append opens the store afresh or all share one.
TEST(AppendEnvelope, AppendsThroughAKeptConnectionMatchFreshOnes) {
  struct Step {
    const char* type;
    const char* data;
    const char* ts;
    std::optional<std::string> id;
  };
  const std::vector<Step> script = {
      {"x", R"({"session_id":"s1","node_id":"n1","pr_number":7})", "2024-01-01T00:00:00.000Z", std::nullopt},
      {"x", R"({"n":2})", "2024-01-01T00:00:01.000Z", std::string("id-a")},
      {"x", R"({"session_id":"s1","node_id":"n1","pr_number":7})", "2024-01-01T00:00:00.000Z", std::nullopt},
      {"x", R"({"n":3})", "2024-01-01T00:00:02.000Z", std::string("id-a")},
      {"guard_decision", R"({"decision":"allow","guard":"g","tool":"t"})", "2024-01-01T00:00:03.000Z", std::nullopt},
      {"guard_decision", R"({"decision":"allow","guard":"g","tool":"t"})", "2024-01-01T00:00:04.000Z", std::nullopt},
      {"guard_decision", R"({"decision":"allow","guard":"g","tool":"t"})", "2024-01-01T00:00:05.000Z", std::nullopt},
      {"guard_decision", R"({"decision":"allow","guard":"g","tool":"u"})", "2024-01-01T00:00:06.000Z", std::nullopt},
      {"guard_decision", R"({"decision":"deny","guard":"g","tool":"t","session_id":"s2"})", "2024-01-01T00:00:07.000Z",
       std::string("id-b")},
      {"guard_decision", R"({"decision":"deny","guard":"g","tool":"t","session_id":"s2"})", "2024-01-01T00:00:07.000Z",
       std::string("id-b")},
      {"x", R"({"n":4})", "2024-01-01T00:00:08.000Z", std::string("id-b")},
      {"x", R"({"repo":"r"})", "2024-01-01T00:00:09.000Z", std::nullopt},
  };
  auto play = [&](const fs::path& j) {
    std::vector<std::string> outcomes;
    for (const auto& st : script) {
      auto r = append_envelope(j, line_of(st.type, "hook", st.data, st.ts), st.id);
      std::string o;
      if (r) {
        o = fmt::format("seq={} inserted={} observed={} pending={} id={}", r->seq, r->inserted, r->observed,
                        r->pending_observations, r->event_id);
      } else {
        o = r.error().message();
        auto at = o.find(j.parent_path().string());
        if (at != std::string::npos) o.replace(at, j.parent_path().string().size(), "<dir>");
      }
      outcomes.push_back(o);
    }
    return outcomes;
  };
  fs::path fresh = tree() / "fresh/events.jsonl";
  auto fresh_outcomes = play(fresh);
  auto fresh_rows = stored_rows(tree() / "fresh/events.db");
  EXPECT_GT(fresh_rows.size(), 6u);
  // The store layer's kept write connections, and the append path's own
  // shared connection (a batch among the single appends: both commit forms).
  const std::vector<std::string> batch = {line_of("x", "hook", R"({"n":5})", "2024-01-01T00:00:10.000Z"),
                                          line_of("x", "hook", R"({"n":6})", "2024-01-01T00:00:11.000Z")};
  auto batch_outcome = [&](const fs::path& j) {
    auto r = append_envelopes(j, batch);
    return r ? fmt::format("{} stored", r->size()) : r.error().message();
  };
  const std::string fresh_batch = batch_outcome(fresh);
  const auto fresh_all = stored_rows(tree() / "fresh/events.db");
  {
    SCOPED_TRACE("KeepOpen");
    fs::path kept = tree() / "kept/events.jsonl";
    store_conn::KeepOpen keep;
    EXPECT_EQ(play(kept), fresh_outcomes);
    EXPECT_EQ(store_conn::KeepOpen::kept(), 1u) << "every append went through one connection";
    EXPECT_EQ(stored_rows(tree() / "kept/events.db"), fresh_rows);
    EXPECT_EQ(batch_outcome(kept), fresh_batch);
    EXPECT_EQ(stored_rows(tree() / "kept/events.db"), fresh_all);
  }
  {
    SCOPED_TRACE("SharedAppendConnections");
    fs::path shared = tree() / "shared/events.jsonl";
    std::vector<std::string> outcomes;
    {
      SharedAppendConnections outer;
      {
        SharedAppendConnections inner;
        outcomes = play(shared);
      }
      EXPECT_EQ(SharedAppendConnections::kept(), 1u) << "an inner scope leaves the outer one's connection";
      EXPECT_EQ(batch_outcome(shared), fresh_batch);
      EXPECT_EQ(SharedAppendConnections::kept(), 1u) << "the batch went through the same connection";
      // Each line was its own commit: another connection reads them all now.
      EXPECT_EQ(stored_rows(tree() / "shared/events.db"), fresh_all);
    }
    EXPECT_EQ(SharedAppendConnections::kept(), 0u);
    EXPECT_EQ(outcomes, fresh_outcomes);
  }
}

TEST(SharedAppendConnections, AStoreReplacedMidScopeTakesTheNextLineInTheNewFile) {
  SharedAppendConnections shared;
  ASSERT_OK(append_envelope(journal(), line_of("x", "test", R"({"n":1})")));
  ASSERT_EQ(SharedAppendConnections::kept(), 1u);
  // Another program moves the store aside (a recovery, say); the path now names
  // no file, then a new one.
  const fs::path aside = tree() / "aside.db";
  fs::rename(store(), aside);
  for (const char* suffix : {"-wal", "-shm"})
    if (fs::exists(store().string() + suffix)) fs::rename(store().string() + suffix, aside.string() + suffix);
  ASSERT_OK(append_envelope(journal(), line_of("x", "test", R"({"n":2})")));
  ASSERT_OK(append_envelope(journal(), line_of("x", "test", R"({"n":3})")));
  EXPECT_EQ(SharedAppendConnections::kept(), 1u);
  EXPECT_EQ(count_rows(store()), 2);
  EXPECT_EQ(count_rows(aside), 1);
}

TEST(AppendEnvelope, IdentityColumnsAndRetention) {
  ASSERT_TRUE(append_envelope(
      journal(), line_of("claim_acquired", "hook",
                         R"({"key":1,"holder":1,"pid":1,"host":1,"acquired_at":1,"session_id":"s1","pr":"42",)"
                         R"("node_id":"","node":"n1","head_sha":"abc","caused_by":"evt:1"})")));
  auto c = store_conn::open_read(store());
  ASSERT_TRUE(c);
  auto st = c->prepare("SELECT retention_class, session_id, pr_number, node_id, head_sha, repo, caused_by FROM events");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->col_text(0), "ephemeral");
  EXPECT_EQ(st->col_text(1), "s1");
  EXPECT_EQ(st->col_int(2), 42);
  EXPECT_EQ(st->col_text(3), "n1");
  EXPECT_EQ(st->col_text(4), "abc");
  EXPECT_TRUE(st->is_null(5));
  EXPECT_EQ(st->col_text(6), "evt:1");
}

TEST(AppendEnvelope, NewerSchemaIsRefusedOnceAndRecordedAsLost) {
  {
    sqlite3* db = nullptr;
    fs::create_directories(store().parent_path());
    ASSERT_EQ(sqlite3_open(store().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE keep(x); INSERT INTO keep VALUES (7); PRAGMA user_version=3;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  RecordedPauses pauses;
  auto r = append_envelope(journal(), line_of("x", "test", "{}"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(pauses.seen.empty()) << "not a retryable failure";
  EXPECT_EQ(r.error().message(),
            "events store schema v3 is newer than this build understands (v2); upgrade jiv before touching " +
                store().string());
  auto lost = lines_of(store().string() + ".lost.jsonl");
  ASSERT_EQ(lost.size(), 1u);
  auto rec = json_text::parse(lost[0]);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["type"], "x");
  EXPECT_EQ((*rec)["store"], store().string());
  EXPECT_EQ((*rec)["error"], r.error().message());
  EXPECT_NE((*rec)["ts"].get<std::string>().find("+00:00"), std::string::npos);
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "type", "store", "error"}));
  // The store is left as it was.
  auto c = store_conn::open_read(store());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->query_int("PRAGMA user_version")->value_or(0), 3);
  EXPECT_EQ(c->query_int("SELECT x FROM keep")->value_or(0), 7);
  EXPECT_EQ(c->query_int("SELECT count(*) FROM sqlite_master WHERE name = 'events'")->value_or(-1), 0);
  EXPECT_FALSE(fs::exists(tree() / "proj/questions.jsonl"));
}

TEST(AppendEnvelope, FileThatIsNotADatabaseIsRefusedWithAnOperatorQuestion) {
  for (std::size_t size : {std::size_t{40}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    fs::remove_all(tree() / "proj");
    std::string junk(size, 'j');
    write_file(store(), junk);
    auto r = append_envelope(journal(), line_of("x", "test", "{}"));
    ASSERT_FALSE(r);
    fs::path questions = tree() / "proj/questions.jsonl";
    EXPECT_EQ(r.error().message(),
              store().string() + ": file is not a database; write refused; attention: " + questions.string());
    EXPECT_EQ(read_file(store()), junk) << "a refused store is left untouched";
    EXPECT_EQ(lines_of(store().string() + ".lost.jsonl").size(), 1u);
    // The question store is sound: the item is a row of it, not a plain line.
    EXPECT_FALSE(fs::exists(questions));
    auto items = stored_lines(tree() / "proj/questions.db");
    ASSERT_EQ(items.size(), 1u);
    auto item = json_text::parse(items[0]);
    ASSERT_TRUE(item);
    EXPECT_EQ((*item)["type"], "operator_question");
    EXPECT_EQ((*item)["data"]["question_id"], store_question_id(store()));
    EXPECT_EQ((*item)["data"]["question"], store().string() + ": file is not a database");
    EXPECT_EQ((*item)["data"]["subject"], "event-store-integrity");
  }
}

// The question journal's own store may be the corrupt one: its question is then
// a plain line of the journal, filed once, and a question about another store
// that it cannot take follows it there.
TEST(FileQuestion, ACorruptQuestionStoreFilesEachQuestionOnceAsAPlainLine) {
  const fs::path questions = tree() / "proj/questions.jsonl";
  const fs::path qstore = tree() / "proj/questions.db";
  const std::string junk(4096, 'j');
  struct Case {
    const char* name;
    bool events_corrupt;
    bool through_events;  // the refused append is one of the events journal, else a question row
  };
  for (const Case& c : {Case{"question row, its store corrupt", false, false},
                        Case{"event, both stores corrupt", true, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree() / "proj");
    write_file(qstore, junk);
    if (c.events_corrupt) write_file(store(), junk);
    const std::string row = line_of("operator_question", "agents", R"({"question_id":"q-a"})");
    std::optional<std::string> err;
    if (c.through_events) {
      if (auto a = append_envelope(journal(), line_of("x", "test", "{}")); !a) err = a.error().message();
    } else if (auto f = file_question(questions, row); !f) {
      err = f.error().message();
    }
    ASSERT_TRUE(err);
    const std::string qrefusal = qstore.string() + ": file is not a database; write refused; attention: " +
                                 questions.string();
    EXPECT_EQ(*err,
              c.through_events ? store().string() + ": file is not a database; write refused; attention: " +
                                     questions.string()
                               : qrefusal);
    std::vector<std::string> want{store_question_id(qstore)};
    if (c.events_corrupt) want.push_back(store_question_id(store()));
    EXPECT_EQ(question_ids(lines_of(questions)), want);
    EXPECT_EQ(read_file(qstore), junk) << "a refused store is left untouched";
    EXPECT_EQ(lines_of(qstore.string() + ".lost.jsonl").size(), 1u);
  }
}

// A question row naming a store that is not the refused one goes into its store;
// with no refusal behind it, a store that cannot take it is the caller's error.
TEST(FileQuestion, ARowGoesThroughTheStoreAndItsRefusalIsReturned) {
  const fs::path questions = tree() / "proj/questions.jsonl";
  const std::string row = line_of("operator_question", "agents", R"({"question_id":"q-a"})");
  ASSERT_OK(file_question(questions, row));
  ASSERT_OK(file_question(questions, row, store()));
  EXPECT_FALSE(fs::exists(questions));
  EXPECT_EQ(stored_lines(tree() / "proj/questions.db").size(), 1u) << "the same row twice is one row";
  fs::remove_all(tree() / "proj");
  fs::create_directories(tree() / "proj/questions.db");
  auto r = file_question(questions, row);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(questions)) << "an ordinary row is not written around its store";
  ASSERT_OK(file_question(questions, row, store()));
  EXPECT_EQ(lines_of(questions), (std::vector<std::string>{row})) << "a refusal's row is";
}

TEST(AppendEnvelope, StoreHeldPastTheRetriesEndsInTheLockedErrorAndALostRow) {
  ASSERT_TRUE(append_envelope(journal(), line_of("x", "test", R"({"n":0})")));
  jiv::testing::LockHolder writer(store(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(writer.held());
  RecordedPauses pauses;
  auto t0 = std::chrono::steady_clock::now();
  auto r = append_envelope(journal(), line_of("x", "test", R"({"n":1})"));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), store().string() + ": database is locked");
  // Three tries with 250 ms and 500 ms between them, each after SQLite's own busy
  // wait of 5 s (a lower bound only: load can only make it longer).
  EXPECT_EQ(pauses.seen, (std::vector<ms>{ms(250), ms(500)}));
  EXPECT_GE(took, ms(3 * 5000 + 750));
  auto lost = lines_of(store().string() + ".lost.jsonl");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ((*json_text::parse(lost[0]))["error"], r.error().message());
  writer.release();
  EXPECT_EQ(count_rows(store()), 1);
}

TEST(AppendEnvelope, StoreFreedDuringTheRetriesTakesTheEnvelope) {
  ASSERT_TRUE(append_envelope(journal(), line_of("x", "test", R"({"n":0})")));
  auto writer = std::make_unique<jiv::testing::LockHolder>(store(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(writer->held());
  // The holder lets go in the pause after the first try's busy wait.
  RecordedPauses pauses;
  pauses.during = [&] { writer->release(); };
  auto r = append_envelope(journal(), line_of("x", "test", R"({"n":1})"));
  ASSERT_OK(r);
  EXPECT_EQ(pauses.seen, (std::vector<ms>{ms(250)}));
  EXPECT_TRUE(r->inserted);
  EXPECT_FALSE(fs::exists(store().string() + ".lost.jsonl"));
}

// Many writer processes on one store: every envelope ends up stored exactly
// once, the shared ones included, and every call reports success.
TEST(AppendEnvelope, ConcurrentProcessesLoseNothingAndDuplicateNothing) {
  constexpr int kProcs = 8, kOwn = 40, kShared = 20;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      int failures = 0, shared_inserted = 0;
      for (int i = 0; i < kOwn + kShared; ++i) {
        bool shared = i % 3 == 0 && i / 3 < kShared;
        std::string data = shared ? R"({"shared":)" + std::to_string(i / 3) + "}"
                                  : R"({"proc":)" + std::to_string(p) + R"(,"i":)" + std::to_string(i) + "}";
        auto r = append_envelope(journal(), line_of("x", "test", data));
        if (!r) {
          ++failures;
          std::fprintf(stderr, "append failed: %s\n", r.error().message().c_str());
        } else if (shared && r->inserted) {
          ++shared_inserted;
        }
      }
      write_file(tree() / ("child-" + std::to_string(p)), std::to_string(shared_inserted));
      _exit(failures == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  int shared_total = 0;
  for (int p = 0; p < kProcs; ++p) shared_total += std::stoi(read_file(tree() / ("child-" + std::to_string(p))));
  // Each process appended kOwn + kShared lines, kShared of them common to all.
  std::int64_t own_lines = kProcs * (kOwn + kShared - kShared);
  EXPECT_EQ(count_rows(store()), own_lines + kShared);
  EXPECT_EQ(count_rows(store(), "line LIKE '%\"shared\"%'"), kShared);
  EXPECT_EQ(shared_total, kShared) << "each shared envelope is reported inserted exactly once";
  EXPECT_FALSE(fs::exists(store().string() + ".lost.jsonl"));
  auto c = store_conn::open_read(store());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->query_int("SELECT count(DISTINCT seq) FROM events")->value_or(0), own_lines + kShared);
}

// Counts the commits made through the connection this thread's KeepOpen scope
// keeps for `db` (opened by an append before this is made).
class CommitCount {
 public:
  explicit CommitCount(const fs::path& db) : db_(db) { hook(&n_); }
  ~CommitCount() { hook(nullptr); }
  CommitCount(const CommitCount&) = delete;
  CommitCount& operator=(const CommitCount&) = delete;
  int n() const { return n_; }
  bool kept() const { return kept_; }

 private:
  void hook(int* into) {
    auto c = store_conn::KeepOpen::take_idle(db_);
    kept_ = c.has_value();
    if (!c) return;
    sqlite3_commit_hook(c->raw(), into ? +[](void* n) { return ++*static_cast<int*>(n), 0; } : nullptr, into);
  }
  fs::path db_;
  int n_ = 0;
  bool kept_ = false;
};

std::string receipt_text(const AppendReceipt& r) {
  return fmt::format("seq={} inserted={} observed={} pending={} id={} class={}", r.seq, r.inserted, r.observed,
                     r.pending_observations, r.event_id, r.retention_class);
}

// Event kinds that take every route through an append: plain, identity
// columns, scopes, each retention class, the observation gate holding,
// folding and passing, a repeat of a stored line and a line given twice.
std::vector<std::string> kinds_script() {
  return {
      line_of("x", "test", R"({"n":1})", "2024-01-01T00:00:00.000Z"),
      line_of("guard_decision", "hook", R"({"decision":"allow","guard":"g","tool":"t"})", "2024-01-01T00:00:01.000Z"),
      line_of("x", "test",
              R"({"session_id":"s1","node_id":"n1","pr":"42","head_sha":"abc","repo":"r",)"
              R"("caused_by":"evt:1"})",
              "2024-01-01T00:00:02.000Z"),
      line_of("claim_acquired", "hook", R"({"key":1,"holder":1,"pid":1,"host":1,"acquired_at":1})",
              "2024-01-01T00:00:03.000Z"),
      line_of("guard_decision", "hook", R"({"decision":"allow","guard":"g","tool":"t"})", "2024-01-01T00:00:04.000Z"),
      line_of("guard_decision", "hook", R"({"decision":"allow","guard":"g","tool":"u"})", "2024-01-01T00:00:05.000Z"),
      line_of("guard_decision", "hook", R"({"decision":"block","guard":"g","tool":"t","session_id":"s2"})",
              "2024-01-01T00:00:06.000Z"),
      line_of("x", "test", R"({"n":1})", "2024-01-01T00:00:00.000Z"),
      line_of("x", "test", R"({"scope":"a,b"})", "2024-01-01T00:00:07.000Z"),
      line_of("stop_decision", "test", R"({"scope":""})", "2024-01-01T00:00:08.000Z"),
      line_of("row_lifecycle_observed", "daemon",
              R"({"row":"a","harness":null,"harness_session":null,"from":"busy","to":"exited","cause":"pid_proven"})",
              "2024-01-01T00:00:09.000Z"),
      line_of("agent_inconsistent", "daemon", R"({"name":"a","reason":"r"})", "2024-01-01T00:00:10.000Z"),
      line_of("agent_inconsistent", "daemon", R"({"name":"a","reason":"r"})", "2024-01-01T00:00:10.000Z"),
      line_of("guard_decision", "hook", R"({"decision":"allow","guard":"g","tool":"t"})", "2024-01-01T00:10:00.000Z"),
      line_of("reconcile_done", "daemon", R"({"updated":1,"orphans":0,"recovered":0})", "2024-01-01T00:10:01.000Z"),
  };
}

// A batch after a few single appends leaves the same rows, observation state
// and receipts as the same appends made one by one, in one commit instead of
// one each; the store's readers answer the same.
TEST(AppendEnvelopes, StoreWhatTheSameAppendsOneByOneStore) {
  const auto script = kinds_script();
  constexpr std::size_t kBefore = 2;
  fs::path single = tree() / "single/events.jsonl", batched = tree() / "batched/events.jsonl";
  std::vector<std::string> single_receipts, batch_receipts;
  int single_commits = 0, batch_commits = 0;
  {
    store_conn::KeepOpen keep;
    for (std::size_t i = 0; i < kBefore; ++i) ASSERT_OK(append_envelope(single, script[i]));
    CommitCount commits(tree() / "single/events.db");
    ASSERT_TRUE(commits.kept());
    for (std::size_t i = kBefore; i < script.size(); ++i) {
      auto r = append_envelope(single, script[i]);
      ASSERT_OK(r);
      single_receipts.push_back(receipt_text(*r));
    }
    single_commits = commits.n();
  }
  {
    store_conn::KeepOpen keep;
    for (std::size_t i = 0; i < kBefore; ++i) ASSERT_OK(append_envelope(batched, script[i]));
    CommitCount commits(tree() / "batched/events.db");
    ASSERT_TRUE(commits.kept());
    auto r = append_envelopes(batched, std::vector<std::string>(script.begin() + kBefore, script.end()));
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& rec : *r) batch_receipts.push_back(receipt_text(rec));
    EXPECT_EQ((*r)[0].store, tree() / "batched/events.db");
    batch_commits = commits.n();
  }
  EXPECT_EQ(single_commits, static_cast<int>(script.size() - kBefore));
  EXPECT_EQ(batch_commits, 1);
  EXPECT_EQ(batch_receipts, single_receipts);
  auto rows = stored_rows(tree() / "single/events.db");
  EXPECT_GT(rows.size(), 12u);
  EXPECT_EQ(stored_rows(tree() / "batched/events.db"), rows);

  auto all = EventQuery::of_types({});
  auto read_single = query_events(single, all), read_batched = query_events(batched, all);
  ASSERT_TRUE(read_single && read_batched);
  ASSERT_EQ(read_batched->size(), read_single->size());
  for (std::size_t i = 0; i < read_single->size(); ++i) {
    EXPECT_EQ((*read_batched)[i].seq, (*read_single)[i].seq);
    EXPECT_EQ((*read_batched)[i].line, (*read_single)[i].line);
  }
  EXPECT_EQ(journal_text(batched, {}), journal_text(single, {}));
}

// One refused event refuses the batch: nothing of it is stored or recorded as
// lost, and the refusal names the event's place with the words a single
// append of it gets.
TEST(AppendEnvelopes, OneRefusedEventStoresNoneAndIsNamed) {
  const std::string good_a = line_of("x", "test", R"({"n":"a"})"), good_b = line_of("x", "test", R"({"n":"b"})");
  const std::vector<std::string> invalid = {
      line_of("x", "test", "{}") + "\n" + line_of("x", "test", "{}"),
      "[1]",
      "{nope",
      line_of("no_such_type", "test", "{}"),
      line_of("claim_acquired", "legacy", R"({"key":1,"holder":1,"pid":1,"host":1,"acquired_at":1})"),
      line_of("x", "test", R"({"k":")" + std::string(65600, 'x') + R"("})"),
      line_of("x", "test", R"({"scope":"b,a"})"),
      line_of("x", "test", "{}", "yesterday"),
  };
  for (std::size_t k = 0; k < invalid.size(); ++k) {
    SCOPED_TRACE(invalid[k].substr(0, 80));
    std::vector<std::string> batch = {good_a, good_b};
    std::size_t at = k % 3;
    batch.insert(batch.begin() + static_cast<std::ptrdiff_t>(at), invalid[k]);
    auto alone = append_envelope(journal(), invalid[k]);
    ASSERT_FALSE(alone);
    auto r = append_envelopes(journal(), batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index, std::optional<std::size_t>(at));
    EXPECT_EQ(r.error().message(), alone.error().message());
    EXPECT_FALSE(fs::exists(store()));
  }

  // Refusals met inside the transaction, after earlier events of the batch
  // went in, on both routes through it.
  for (const char* type : {"x", "guard_decision"}) {
    SCOPED_TRACE(type);
    fs::path j = tree() / type / "events.jsonl", db = tree() / type / "events.db";
    const std::string one = line_of(type, "hook", R"({"decision":"block","n":1})");
    const std::string two = line_of(type, "hook", R"({"decision":"block","n":2})");
    const std::string three = line_of(type, "hook", R"({"decision":"block","n":3})");
    // `two`'s own id taken by another line, and `three` stored under another id.
    ASSERT_OK(append_envelope(j, line_of(type, "hook", R"({"decision":"block","n":0})"), "evt:" + hex(sha256(two))));
    ASSERT_OK(append_envelope(j, three, std::string("id-3")));
    const auto before = stored_rows(db);
    for (const auto& [batch, at] : std::vector<std::pair<std::vector<std::string>, std::size_t>>{
             {{one, two}, 1}, {{one, line_of(type, "hook", R"({"decision":"block","n":4})"), three}, 2}}) {
      auto alone = append_envelope(j, batch[at]);
      ASSERT_FALSE(alone);
      auto r = append_envelopes(j, batch);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().index, std::optional<std::size_t>(at));
      EXPECT_EQ(r.error().message(), alone.error().message());
      EXPECT_EQ(stored_rows(db), before) << "the events before the refused one are rolled back";
    }
    // Only the single appends recorded their refused rows.
    EXPECT_EQ(lines_of(db.string() + ".lost.jsonl").size(), 2u);
  }
}

TEST(AppendEnvelopes, AStoreThatCannotTakeTheBatchHasEveryEventRecordedLost) {
  {
    sqlite3* db = nullptr;
    fs::create_directories(store().parent_path());
    ASSERT_EQ(sqlite3_open(store().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=3;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  RecordedPauses pauses;
  auto r = append_envelopes(
      journal(), std::vector<std::string>{line_of("x", "test", "{}"), line_of("agent_inconsistent", "daemon", "{}")});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().index);
  EXPECT_TRUE(pauses.seen.empty()) << "not a retryable failure";
  EXPECT_EQ(r.error().message(),
            "events store schema v3 is newer than this build understands (v2); upgrade jiv before touching " +
                store().string());
  std::vector<std::string> lost_types;
  for (const auto& line : lines_of(store().string() + ".lost.jsonl")) {
    auto rec = json_text::parse(line);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["error"], r.error().message());
    lost_types.push_back((*rec)["type"].get<std::string>());
  }
  EXPECT_EQ(lost_types, (std::vector<std::string>{"x", "agent_inconsistent"}));
}

TEST(AppendEnvelopes, StoreFreedDuringTheRetriesTakesTheWholeBatch) {
  ASSERT_TRUE(append_envelope(journal(), line_of("x", "test", R"({"n":0})")));
  auto writer = std::make_unique<jiv::testing::LockHolder>(store(), "BEGIN IMMEDIATE");
  ASSERT_TRUE(writer->held());
  RecordedPauses pauses;
  pauses.during = [&] { writer->release(); };
  auto r = append_envelopes(
      journal(), std::vector<std::string>{line_of("x", "test", R"({"n":1})"), line_of("x", "test", R"({"n":2})")});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pauses.seen, (std::vector<ms>{ms(250)}));
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].seq, 2);
  EXPECT_EQ((*r)[1].seq, 3);
  EXPECT_FALSE(fs::exists(store().string() + ".lost.jsonl"));
}

TEST(AppendEnvelopes, AnEmptyBatchTouchesNothing) {
  auto r = append_envelopes(journal(), std::vector<std::string>{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(store()));
}

// Held lines reach the store only when the outermost scope ends, in one
// commit and in the order handed over; a checked append on the thread stores
// the held ones first, and another thread's lines are never held.
TEST(AppendBatch, HoldsTheThreadsLinesUntilTheOutermostScopeEnds) {
  auto n = [](int i) { return line_of("x", "test", "{\"n\":" + std::to_string(i) + "}"); };
  auto stored_ns = [] {
    std::vector<std::string> out;
    auto c = store_conn::open_read(store());
    if (!c) return out;
    auto st = c->prepare("SELECT json_extract(line, '$.data.n') FROM events ORDER BY seq");
    while (st && *st->step()) out.push_back(st->col_text(0));
    return out;
  };
  store_conn::KeepOpen keep;
  ASSERT_OK(append_envelope(journal(), n(0)));
  CommitCount commits(store());
  {
    AppendBatch outer;
    append_or_hold(journal(), n(1));
    {
      AppendBatch inner;
      append_or_hold(journal(), n(2));
    }
    std::thread([&] { append_or_hold(journal(), n(3)); }).join();
    EXPECT_EQ(stored_ns(), (std::vector<std::string>{"0", "3"})) << "held until the outer scope ends";
    EXPECT_EQ(commits.n(), 0) << "the other thread's line went through its own connection";
    ASSERT_OK(append_envelope(journal(), n(4)));
    EXPECT_EQ(commits.n(), 2) << "the held lines in one commit, then the checked append in its own";
    append_or_hold(journal(), n(5));
    append_or_hold(journal(), n(6));
    EXPECT_EQ(stored_ns(), (std::vector<std::string>{"0", "3", "1", "2", "4"}));
  }
  EXPECT_EQ(commits.n(), 3);
  EXPECT_EQ(stored_ns(), (std::vector<std::string>{"0", "3", "1", "2", "4", "5", "6"}));
  append_or_hold(journal(), n(7));
  EXPECT_EQ(commits.n(), 4) << "no scope open: appended at once";
}

// A held batch refused for one event is appended one by one: every store ends
// as the same appends made one by one leave it, each journal in its own store.
TEST(AppendBatch, AHeldBatchRefusedForOneEventStoresTheOthersAsAppendsOneByOne) {
  fs::path a = tree() / "a/events.jsonl", b = tree() / "b/events.jsonl";
  const std::vector<std::pair<fs::path, std::string>> script = {
      {a, line_of("x", "test", R"({"n":1})")},    {b, line_of("x", "test", R"({"n":2})")},
      {a, line_of("no_such_type", "test", "{}")}, {a, line_of("x", "test", R"({"n":3})")},
      {b, line_of("x", "test", R"({"n":4})")},
  };
  for (const auto& [j, line] : script)
    (void)append_envelope(tree() / "single" / j.parent_path().filename() / "events.jsonl", line);
  {
    AppendBatch batch;
    for (const auto& [j, line] : script) append_or_hold(j, line);
    EXPECT_FALSE(fs::exists(tree() / "a/events.db"));
  }
  for (const char* dir : {"a", "b"}) {
    SCOPED_TRACE(dir);
    auto rows = stored_rows(tree() / "single" / dir / "events.db");
    EXPECT_GT(rows.size(), 3u);
    EXPECT_EQ(stored_rows(tree() / dir / "events.db"), rows);
  }
}

TEST(Scope, CanonicalFormAndRule) {
  EXPECT_EQ(text::canonical_scope(" b, a ,,a,c "), "a,b,c");
  EXPECT_EQ(text::canonical_scope(""), "");
  EXPECT_TRUE(is_valid_event_scope("x", "a,b"));
  EXPECT_FALSE(is_valid_event_scope("x", "b,a"));
  EXPECT_FALSE(is_valid_event_scope("x", "a, b"));
  EXPECT_FALSE(is_valid_event_scope("x", "a,a"));
  EXPECT_FALSE(is_valid_event_scope("x", "a\u00a0b"));
  EXPECT_FALSE(is_valid_event_scope("x", " a"));
  EXPECT_FALSE(is_valid_event_scope("x", "a,,b"));
  EXPECT_FALSE(is_valid_event_scope("x", "a,"));
  EXPECT_TRUE(is_valid_event_scope("x", "B,a"));
  EXPECT_FALSE(is_valid_event_scope("x", ""));
  EXPECT_TRUE(is_valid_event_scope("stop_decision", ""));
}

TEST(Timestamps, MillisecondsAreTruncated) {
  EXPECT_EQ(parse_rfc3339_ms("2024-01-01T00:00:00.9999Z"), 1704067200999);
  EXPECT_EQ(parse_rfc3339_ms("2024-01-01T01:00:00+01:00"), 1704067200000);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.5Z"), -500);
  EXPECT_FALSE(parse_rfc3339_ms("2024-01-01"));
}

}  // namespace
}  // namespace jiv::event_store
