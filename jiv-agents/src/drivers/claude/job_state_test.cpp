/*
 * Exercises the state.json reader and the driver's event emitter against real files. The reader
 * tests rewrite one file step by step to reach a full snapshot and each kind of error, and one
 * forks a writer to race the retry. The emitter tests compare the exact envelope text first, then
 * read stored rows back through SQLite and capture stderr for the failure path.
 */
#include "drivers/claude/job_state.h"

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace t = jiv::testing;
namespace fs = std::filesystem;
using namespace jiv::claude_ask;
using jiv::json_text::Json;

namespace {

// Returns the stored lines in insertion order. A failure to open or prepare gives an empty list,
// which the caller's row count then catches.
std::vector<std::string> stored_lines(const fs::path& db) {
  std::vector<std::string> out;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, so it has to be closed on this
    // path too.
    sqlite3_close(c);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c, "SELECT line FROM events ORDER BY rowid", -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The statement must be finalized before the connection is closed, or sqlite3_close refuses with
  // a busy error. Finalizing a null statement does nothing.
  sqlite3_finalize(st);
  sqlite3_close(c);
  return out;
}

}  // namespace

TEST(JobState, ReadsTheFourFields) {
  auto dir = t::tree() / "job";
  auto missing = read_state_json(dir);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<StateReadError::Missing>(missing.error().v));

  t::write_file(
      dir / "state.json",
      R"({"state":"running","updatedAt":"2026-01-02T03:04:05Z","output":{"result":"ok"},"intent":"reply","x":1})");
  auto s = read_state_json(dir).value();
  EXPECT_EQ(s.state, "running");
  EXPECT_EQ(s.updated_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(s.result, "ok");
  EXPECT_EQ(s.intent, "reply");

  // Wrongly typed fields read as absent rather than as errors: the number leaves state empty, the
  // string `output` has no result, and the null intent is none.
  t::write_file(dir / "state.json", R"({"state":3,"output":"text","intent":null})");
  s = read_state_json(dir).value();
  EXPECT_EQ(s.state, "");
  EXPECT_EQ(s.result, std::nullopt);
  EXPECT_EQ(s.intent, std::nullopt);
  // Valid JSON that is not an object succeeds with an empty snapshot; only text that fails to
  // parse is Partial.
  t::write_file(dir / "state.json", R"(["running"])");
  EXPECT_EQ(read_state_json(dir).value().state, "");

  // No writer completes the file here, so each case is still Partial after the second read and
  // costs the 10 ms pause.
  for (const char* partial : {"", "  \n", R"({"state":"runn)"}) {
    t::write_file(dir / "state.json", partial);
    auto r = read_state_json(dir);
    ASSERT_FALSE(r) << partial;
    EXPECT_TRUE(std::holds_alternative<StateReadError::Partial>(r.error().v));
  }
  fs::remove(dir / "state.json");
  // A directory in place of the file is present but not readable as a regular file, so it must be
  // reported as Io and not Missing.
  fs::create_directories(dir / "state.json");
  auto io = read_state_json(dir);
  ASSERT_FALSE(io);
  EXPECT_TRUE(std::holds_alternative<StateReadError::Io>(io.error().v));
}

TEST(JobState, PartialWriteCaughtByTheRetry) {
  // A writer that finishes the file while the reader pauses: the retry reads it whole.
  auto dir = t::tree() / "job2";
  t::write_file(dir / "state.json", "");
  pid_t pid = ::fork();
  // The child leaves through _exit so that it never returns into the test runner or flushes stdio
  // buffers copied from the parent.
  if (pid == 0) {
    ::usleep(2000);
    FILE* f = std::fopen((dir / "state.json").c_str(), "w");
    std::fputs(R"({"state":"done"})", f);
    std::fclose(f);
    ::_exit(0);
  }
  // Whichever read the writer beats, the answer is a snapshot or Partial, never a failure of another kind.
  auto r = read_state_json(dir);
  ::waitpid(pid, nullptr, 0);
  if (r)
    EXPECT_EQ(r->state, "done");
  else
    EXPECT_TRUE(std::holds_alternative<StateReadError::Partial>(r.error().v));
  // The writer has been waited for, so this read is certain to see the finished file.
  EXPECT_EQ(read_state_json(dir).value().state, "done");
}

TEST(DriverEvents, EnvelopeLine) {
  const std::string ts = "2026-01-02T03:04:05.678Z";
  EXPECT_EQ(event_line(ts, "t", {}),
            R"({"ts":"2026-01-02T03:04:05.678Z","kind":"t","type":"t","source":"agents","data":{}})");
  EXPECT_EQ(
      event_line(ts, "t", {{"a", Json(1)}, {"b", Json("x")}}),
      R"({"a":1,"b":"x","ts":"2026-01-02T03:04:05.678Z","kind":"t","type":"t","source":"agents","data":{"a":1,"b":"x"}})");
  EXPECT_EQ(event_line(ts, "t", {{"n", Json("\xc3\xa9")}, {"l", Json::array({"\xc3\xa9", nullptr})}}),
            "{\"n\":\"\\u00e9\",\"l\":[\"\xc3\xa9\",null],\"ts\":\"2026-01-02T03:04:05.678Z\",\"kind\":\"t\",\"type\":"
            "\"t\",\"source\":\"agents\",\"data\":{\"n\":\"\\u00e9\",\"l\":[\"\xc3\xa9\",null]}}");
  // A field named like an envelope key stays under data: the line holds each key once.
  auto line = event_line(ts, "agent_ask_failed", {{"type", Json("spoof")}, {"source", Json("x")}, {"name", Json("a")}});
  auto doc = Json::parse(line);
  EXPECT_EQ(doc["type"], "agent_ask_failed");
  EXPECT_EQ(doc["source"], "agents");
  EXPECT_EQ(doc["data"]["type"], "spoof");
  EXPECT_EQ(doc["name"], "a");
  // Counted in the raw text because a parsed document would hide a repeated key by keeping a
  // single value for it.
  size_t types = 0;
  for (size_t at = line.find("\"type\":"); at != std::string::npos; at = line.find("\"type\":", at + 1)) ++types;
  EXPECT_EQ(types, 2u);  // the envelope's own and the one inside data
}

TEST(DriverEvents, EmitStoresAndWarnsOnce) {
  auto journal = t::tree() / "home" / "events.jsonl";
  emit_event(journal, "agent_ask_failed", {{"stage", Json("send")}, {"name", Json("ana")}});
  // The rows land in events.db beside the journal path that was passed in, not in events.jsonl.
  auto rows = stored_lines(journal.parent_path() / "events.db");
  ASSERT_EQ(rows.size(), 1u);
  auto doc = Json::parse(rows[0]);
  EXPECT_EQ(doc["type"], "agent_ask_failed");
  EXPECT_EQ(doc["kind"], "agent_ask_failed");
  EXPECT_EQ(doc["data"]["stage"], "send");

  // A journal whose directory is a file cannot be written: one warning, then silence.
  t::write_file(t::tree() / "blocked", "x");
  auto bad = t::tree() / "blocked" / "events.jsonl";
  testing::internal::CaptureStderr();
  // The warned flag is process-wide and is not reset, so this must be the first failing emit of
  // the test process for the warning to appear.
  emit_event(bad, "agent_ask_failed", {});
  emit_event(bad, "agent_ask_done", {});
  std::string err = testing::internal::GetCapturedStderr();
  // The store tells of its own lost rows; the driver's warning comes once, for the first event.
  std::vector<std::string> ours;
  // Splits the captured text into lines. A last line without a newline is taken whole, and setting
  // `at` to the size then ends the loop.
  for (size_t at = 0; at < err.size();) {
    size_t nl = err.find('\n', at);
    std::string line = err.substr(at, nl - at);
    if (line.rfind("jiv-agents: ", 0) == 0) ours.push_back(line);
    at = nl == std::string::npos ? err.size() : nl + 1;
  }
  ASSERT_EQ(ours.size(), 1u) << err;
  EXPECT_EQ(ours[0].rfind("jiv-agents: failed to commit agent_ask_failed event to " + bad.string() + ": ", 0), 0u);
  EXPECT_NE(ours[0].find("(further event-write failures this run suppressed)"), std::string::npos);
}
