// Cost of reading a 10,000-message OpenCode session through the transcript source
// (the parts query, the grouping by message and the Claude-shaped rendering)
// beside one plain scan of the same rows through the same query.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testkit/bench_util.h"
#include "drivers/opencode/opencode_transcript.h"

// Builds a store of alternating user and tool messages, checks that it reads back, then times the
// rendering against a bare scan. It exits with 1 if the setup cannot be used.
int main() {
  using namespace jiv::bench;
  namespace ot = jiv::opencode_transcript;
  const std::string scratch = std::filesystem::absolute(scratch_dir()).string() + "/opencode_transcript_bench";
  // Starting from an empty directory matters: CREATE TABLE and the inserts would fail on a store
  // left by an earlier run.
  std::system(("rm -rf '" + scratch + "' && mkdir -p '" + scratch + "'").c_str());
  const std::string store = scratch + "/opencode.db";
  sqlite3* db = nullptr;
  if (sqlite3_open(store.c_str(), &db) != SQLITE_OK) return 1;
  // The BEGIN at the end puts all the inserts below into one transaction, so SQLite does not sync
  // to disk for each message.
  sqlite3_exec(db,
               "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, time_updated INTEGER, parent_id TEXT);"
               "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT, time_created INTEGER);"
               "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, data TEXT);"
               "CREATE INDEX part_session ON part(session_id);"
               "INSERT INTO session VALUES ('ses_bench', '/w', 0, NULL);"
               "BEGIN;",
               nullptr, nullptr, nullptr);
  // Starting the ids at 100000 keeps them equally long, so text order equals creation order. Times
  // grow by 1 ms, so the 10,000 messages span ten seconds and many share a timestamp.
  for (int i = 0; i < 10000; ++i) {
    const std::string mid = "m" + std::to_string(100000 + i);
    const bool user = i % 2 == 0;
    const std::string msg = std::string(R"({"role":")") + (user ? "user" : "assistant") + R"("})";
    const std::string part = user ? R"({"type":"text","text":"please look at the failing test and fix it"})"
                                  : R"({"type":"tool","tool":"bash","state":{"input":{"command":"ls"}}})";
    const std::string sql = "INSERT INTO message VALUES ('" + mid + "', 'ses_bench', '" + msg + "', " +
                            std::to_string(1740830405000 + i) + "); INSERT INTO part VALUES ('" + mid + "-p', '" +
                            mid + "', 'ses_bench', '" + part + "');";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  const ot::OpencodeSource src{{store}, std::nullopt};
  const std::string path = store + "#ses_bench";
  // Every odd message holds one tool part, hence 5000. The check keeps an unreadable store, which
  // renders as empty text, from being timed as a very fast read.
  if (src.tool_uses(src.read(path)) != 5000) {
    std::fprintf(stderr, "bench_opencode_transcript: the session did not read back\n");
    return 1;
  }
  // Both sides add their byte counts here, so the work has a visible use and cannot be optimized
  // away.
  std::size_t sink = 0;
  // In turn, so that both sides meet the same load on a shared machine.
  auto runs = time_calls_in_turn(
      {[&] { sink += src.read(path).size(); },
       [&] {
         // The scan opens and closes its own connection on every run because read() does so too;
         // otherwise the opening cost would weigh on one side only.
         auto conn = ot::open_read_only(store);
         if (!conn) return;
         sqlite3_stmt* st = nullptr;
         sqlite3_prepare_v2(*conn, ot::kPartsQuery, -1, &st, nullptr);
         // The id is a string literal that outlives the statement, so SQLite needs no copy.
         sqlite3_bind_text(st, 1, "ses_bench", -1, SQLITE_STATIC);
         while (sqlite3_step(st) == SQLITE_ROW)
           for (int c = 0; c < 3; ++c) sink += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
         sqlite3_finalize(st);
         sqlite3_close(*conn);
       }},
      30);
  const auto& read = runs[0];
  const auto& scan = runs[1];
  report("OpencodeSource::read of a 10,000-message session vs one plain scan of its rows (goal <= 2x)", read, scan);
  std::system(("rm -rf '" + scratch + "'").c_str());
  // A sum of zero would mean that neither side read anything, and becomes a failing exit code.
  return sink == 0;
}
