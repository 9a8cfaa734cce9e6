// The truth readers beside the floor of what they must do: a cached read of an
// unchanged transcript beside one fstat of it; a cold rebuild of a transcript's
// 4 MiB tail beside reading those bytes and splitting them into lines; and the
// OpenCode records of a session of 200,000 parts beside the same statements run
// on a raw read-only connection.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json_text/json_text.h"
#include "base/testkit/bench_util.h"
#include "os/safe_read/safe_read.h"
#include "session/truth/cursor.h"
#include "session/truth/model_observation.h"
#include "session/truth/opencode_store.h"
#include "session/truth/testing/opencode_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv::session_truth;

constexpr uint64_t kTail = 4 * 1024 * 1024;

// Mail from peers only, so that no window short of 4 MiB is final.
void write_transcript(const fs::path& p, uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  const std::string head =
      R"({"type":"user","timestamp":"2025-01-02T03:04:05Z","message":{"content":"<jiv_mail from=\"x\">)";
  const std::string tail = "</jiv_mail>\"}}\n";
  const std::string line = head + std::string(400 - head.size() - tail.size(), 'p') + tail;
  for (uint64_t w = 0; w < bytes; w += line.size()) out << line;
}

void cached_read(const fs::path& dir) {
  const fs::path p = dir / "cached.jsonl";
  write_transcript(p, 1024 * 1024);
  LockedCursors cursors;
  auto read = [&] {
    return cursors.with([&](TruthCursors& c) -> std::optional<TailSummary> {
      auto got = c.read_cached(p, claude_fold());
      if (!got) return std::nullopt;
      if (got->kind == Cached::Kind::Summary) return got->summary;
      auto cold = rebuild_file(p, claude_fold());
      if (!cold) return std::nullopt;
      return c.insert_rebuilt(p, *cold);
    });
  };
  if (!read()) std::exit(1);
  int fd = ::open(p.c_str(), O_RDONLY);
  struct stat st {};
  auto subject = jiv::bench::time_calls([&] { read(); }, 20000);
  auto floor = jiv::bench::time_calls([&] { ::fstat(fd, &st); }, 20000);
  ::close(fd);
  jiv::bench::report("cached read of an unchanged transcript vs one fstat (goal <= 5x)", subject, floor);
}

void cold_rebuild(const fs::path& dir) {
  const fs::path p = dir / "cold.jsonl";
  write_transcript(p, 3 * kTail);
  // Every line of this tail is a record: the third run reads each one with the
  // whole parser, for comparison.
  auto read_and_split = [&](bool parse) {
    const uint64_t size = fs::file_size(p);
    auto bytes = jiv::safe_read::read_regular_span(p, size - kTail, kTail);
    if (!bytes) std::exit(1);
    std::size_t lines = 0;
    for (std::size_t pos = 0, nl; (nl = bytes->find('\n', pos)) != std::string::npos; pos = nl + 1) {
      ++lines;
      if (parse && !jiv::json_text::parse(std::string_view(*bytes).substr(pos, nl - pos)) && pos > 0) std::exit(1);
    }
    if (lines == 0) std::exit(1);
  };
  // This tail names no model and no title, so the rebuild must also search the
  // bytes before it, as far back as each search's budget: the fourth run is
  // that floor, the read and split with those two reads and searches.
  auto read_split_and_search_back = [&] {
    read_and_split(false);
    const uint64_t start = fs::file_size(p) - kTail;
    for (auto [needle, budget] : {std::pair<std::string_view, uint64_t>{"\"model\":\"", kClaudeModelBudget},
                                  {"\"agent-name\"", kClaudeTitleBudget}}) {
      auto bytes = jiv::safe_read::read_regular_span(p, start - budget, budget);
      if (!bytes || ::memmem(bytes->data(), bytes->size(), needle.data(), needle.size())) std::exit(1);
    }
  };
  auto runs = jiv::bench::time_calls_in_turn({[&] {
                                                if (!rebuild_file(p, claude_fold())) std::exit(1);
                                              },
                                              [&] { read_and_split(false); }, [&] { read_and_split(true); },
                                              read_split_and_search_back},
                                             10);
  jiv::bench::report("cold rebuild of a 4 MiB tail vs reading and splitting it (goal <= 3x)", runs[0], runs[1]);
  jiv::bench::report(
      "reading, splitting and parsing each line of it whole vs reading and splitting it (printed)",
      runs[2], runs[1]);
  jiv::bench::report("cold rebuild of a 4 MiB tail vs reading, splitting and parsing each line (printed)", runs[0],
                     runs[2]);
  jiv::bench::report(
      "reading and splitting it with the backward model and title searches vs reading and splitting it (printed: "
      "the floor the two searches set on a tail that names neither)",
      runs[3], runs[1]);
}

void opencode_records(const fs::path& dir) {
  const fs::path db_path = dir / "opencode.db";
  const std::string session = "ses_bench";
  {
    jiv::session_truth::testing_fixture::OpencodeDb db(db_path, true);
    db.begin();
    int part = 0;
    for (int m = 0; m < 2000; ++m) {
      const std::string mid = "msg" + std::to_string(m);
      db.message(mid, session, m, m, m % 2 ? R"({"role":"assistant"})" : R"({"role":"user"})");
      for (int k = 0; k < 100; ++k, ++part)
        db.part("prt" + std::to_string(part), mid, session, part, part,
                k % 10 ? R"({"type":"tool","tool":"bash","state":{"status":"completed"}})"
                       : R"({"type":"text","text":"some words of the reply"})");
    }
    db.commit();
  }
  // In turn, so that a loaded machine slows both alike.
  auto runs = jiv::bench::time_calls_in_turn(
      {[&] {
         if (opencode_records_db(db_path, session, 40).size() != 40) std::exit(1);
       },
       [&] {
         sqlite3* db = nullptr;
         sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
         sqlite3_busy_timeout(db, 2000);
         sqlite3_stmt* messages = nullptr;
         sqlite3_stmt* parts = nullptr;
         sqlite3_prepare_v2(db,
                            "SELECT id, data FROM message WHERE session_id = ?1 ORDER BY time_created DESC, id DESC",
                            -1, &messages, nullptr);
         sqlite3_prepare_v2(db, "SELECT data FROM part WHERE message_id = ?1 ORDER BY time_created, id", -1, &parts,
                            nullptr);
         sqlite3_bind_text(messages, 1, session.c_str(), -1, SQLITE_STATIC);
         int seen = 0;
         while (seen < 40 && sqlite3_step(messages) == SQLITE_ROW) {
           sqlite3_reset(parts);
           sqlite3_bind_text(parts, 1, reinterpret_cast<const char*>(sqlite3_column_text(messages, 0)), -1,
                             SQLITE_TRANSIENT);
           while (sqlite3_step(parts) == SQLITE_ROW) (void)sqlite3_column_text(parts, 0);
           ++seen;
         }
         sqlite3_finalize(parts);
         sqlite3_finalize(messages);
         sqlite3_close(db);
       }},
      60);
  jiv::bench::report("OpenCode records of a 200,000-part session vs the same SELECTs raw (goal <= 2x)", runs[0],
                     runs[1]);
}

}  // namespace

int main() {
  const fs::path dir = fs::path(jiv::bench::scratch_dir()) / "session-truth-bench";
  fs::create_directories(dir);
  cached_read(dir);
  cold_rebuild(dir);
  opencode_records(dir);
  fs::remove_all(dir);
  return 0;
}
