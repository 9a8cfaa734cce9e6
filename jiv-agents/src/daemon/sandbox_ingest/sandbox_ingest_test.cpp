#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "daemon/sandbox_ingest/sandbox_ingest.h"
#include "journal/event_store/journal_text.h"
#include "journal/events/events.h"
#include "loops/pause/loops_pause.h"

namespace jiv::daemon::sandbox_ingest {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

}  // namespace

void PrintTo(const ScanHit& h, std::ostream* os) {
  *os << "{" << h.bucket.path << ", " << h.bucket.klass << ", " << h.bucket.rule << ", " << h.hits << "}";
}

namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::string tool_line(const std::string& output) {
  return Json{{"type", "response_item"}, {"payload", {{"type", "function_call_output"}, {"output", output}}}}.dump() +
         "\n";
}

std::vector<Json> events_of(const fs::path& journal, const std::string& type) {
  std::vector<Json> out;
  std::istringstream in(event_store::journal_text(journal, {type}));
  for (std::string line; std::getline(in, line);) {
    const Json row = Json::parse(line, nullptr, false);
    if (!row.is_discarded() && row.value("type", "") == type) out.push_back(row["data"]);
  }
  return out;
}

struct Fixture {
  fs::path home = tree() / "agents";
  fs::path sessions = tree() / "codex" / "sessions";
  fs::path journal = home / "events.jsonl";
  events::EventEmitter emitter{journal, "daemon"};
  SkipMemory memory;
  fs::path transcript(const std::string& id) {
    return sessions / "2026" / "12" / "31" / ("rollout-2026-12-31T10-00-00-" + id + ".jsonl");
  }
  std::uint64_t run(std::int64_t now = kNow) { return sandbox_ingest(home, emitter, now, memory, sessions); }
};

const std::string kId = "0199aaaa-bbbb-cccc-dddd-eeeeffff0000";

// Each refusal's path and class, the rules in their table order.
TEST(SandboxScan, RefusalsAreClassedByThePathTheyName) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<ScanHit> want;
  } cases[] = {
      {"a git lock: the .git test comes before the .lock test",
       "error: unable to create /w/repo/.git/index.lock: Operation not permitted",
       {{{"/w/repo/.git/index.lock", "git_write", "operation_not_permitted"}, 1}}},
      {"a git directory itself", "mkdir /w/r/.git: Read-only file system",
       {{{"/w/r/.git", "git_write", "read_only_file_system"}, 1}}},
      {"a readonly database without a path", "attempt to write a readonly database",
       {{{"", "readonly_db", "readonly_database"}, 1}}},
      {"nothing path-like before it", "write failed: Operation not permitted",
       {{{"", "daemon_io", "operation_not_permitted"}, 1}}},
      {"a claim lock", "open `/s/claims/n.lock` Operation not permitted",
       {{{"/s/claims/n.lock", "claim_lock", "operation_not_permitted"}, 1}}},
      {"the codex home", "\"/h/.codex/config.toml\": Operation not permitted",
       {{{"/h/.codex/config.toml", "home_config", "operation_not_permitted"}, 1}}},
      {"a Unicode path", "/tmp/über~x_1: Operation not permitted",
       {{{"/tmp/über~x_1", "other", "operation_not_permitted"}, 1}}},
      {"three hits of one rule and path, and another path",
       "/a/b: Operation not permitted\n/a/b: Operation not permitted /c/d: Operation not permitted "
       "/a/b: Operation not permitted",
       {{{"/a/b", "other", "operation_not_permitted"}, 3}, {{"/c/d", "other", "operation_not_permitted"}, 1}}},
      {"rules in table order", "/x/y: Read-only file system; db: readonly database",
       {{{"", "readonly_db", "readonly_database"}, 1}, {{"/x/y", "other", "read_only_file_system"}, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_transcript(tool_line(c.output)), c.want);
  }
  // Only tool output counts, and lines that do not parse are skipped.
  const std::string other =
      "{not json\n" +
      Json{{"type", "event_msg"}, {"payload", {{"type", "item_completed"}, {"item", {{"output", "/q/r: Operation not permitted"}}}}}}
          .dump() +
      "\n" + Json{{"type", "response_item"}, {"payload", {{"type", "message"}, {"output", "/z/z: Operation not permitted"}}}}.dump() +
      "\r\n";
  EXPECT_EQ(scan_transcript(other), (std::vector<ScanHit>{{{"/q/r", "other", "operation_not_permitted"}, 1}}));
}

TEST(SandboxIngest, TheStampGatesTheRunAndTheCursorReadsEachLineOnce) {
  Fixture f;
  const fs::path t = f.transcript(kId);
  write_file(t, tool_line("/a/b: Operation not permitted") + tool_line("/a/b: Operation not permitted") +
                    R"({"type":"response_item","payload":{"type":"function_call_output","output":"/c/d: Operation not permitted"}})");
  write_file(f.home / "sandbox-ingest.stamp", " +" + std::to_string(kNow - 3599) + "\n");
  EXPECT_EQ(f.run(), 0u);
  EXPECT_TRUE(events_of(f.journal, "sandbox_ingest").empty()) << "3599 s after the stamp nothing runs";

  write_file(f.home / "sandbox-ingest.stamp", std::to_string(kNow - 3600));
  EXPECT_EQ(f.run(), 1u);
  auto denials = events_of(f.journal, "sandbox_denial");
  ASSERT_EQ(denials.size(), 1u) << "the final line without its newline is not read";
  EXPECT_EQ(denials[0].dump(), Json({{"harness", "codex"}, {"session_id", kId}, {"class", "other"},
                                     {"rule", "operation_not_permitted"}, {"path", "/a/b"}, {"hits", 2},
                                     {"transcript", t.string()}})
                                   .dump());
  auto summary = events_of(f.journal, "sandbox_ingest");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].dump(), R"({"outcome":"ok","files_scanned":1,"denials":2,"rows":1})");
  EXPECT_EQ(read_file(f.home / "sandbox-ingest.stamp"), std::to_string(kNow));
  const auto kept = tool_line("/a/b: Operation not permitted").size() * 2;
  EXPECT_EQ(Json::parse(read_file(f.home / "sandbox-ingest-state.json"))[t.string()], kept);

  // The line's newline arrives: the next run reads that line alone.
  std::ofstream(t, std::ios::app) << "\n";
  EXPECT_EQ(f.run(kNow + 3600), 1u);
  denials = events_of(f.journal, "sandbox_denial");
  ASSERT_EQ(denials.size(), 2u);
  EXPECT_EQ(denials[1]["path"], "/c/d");

  // A transcript that shrank below its cursor is read again from its start.
  write_file(t, tool_line("/e/f: Read-only file system"));
  EXPECT_EQ(f.run(kNow + 7200), 1u);
  denials = events_of(f.journal, "sandbox_denial");
  ASSERT_EQ(denials.size(), 3u);
  EXPECT_EQ(denials[2]["path"], "/e/f");
  EXPECT_EQ(Json::parse(read_file(f.home / "sandbox-ingest-state.json"))[t.string()],
            tool_line("/e/f: Read-only file system").size());
}

TEST(SandboxIngest, ALineOverTheChunkIsNeverConsumed) {
  Fixture f;
  const fs::path t = f.transcript(kId);
  write_file(t, tool_line(std::string(kChunkBytes, 'x') + " /a/b: Operation not permitted"));
  write_file(f.home / "sandbox-ingest-state.json", "not json");
  EXPECT_EQ(f.run(), 0u);
  EXPECT_EQ(Json::parse(read_file(f.home / "sandbox-ingest-state.json"))[t.string()], 0);
  EXPECT_EQ(events_of(f.journal, "sandbox_ingest").back().dump(),
            R"({"outcome":"ok","files_scanned":1,"denials":0,"rows":0})");
}

// While dispatch is paused the run is skipped without its stamp, its event
// journaled at most once an hour; the pause's end lets the next tick run.
TEST(SandboxIngest, APausedIngestJournalsItsSkipAtMostHourly) {
  Fixture f;
  write_file(f.transcript(kId), tool_line("/a/b: Operation not permitted"));
  const auto sentinel = loops_pause::sentinel_path();
  ASSERT_TRUE(sentinel);
  write_file(*sentinel, R"({"who":"ops","paused_at":5})");
  for (std::int64_t s : {0, 5, 10, 3599}) EXPECT_EQ(f.run(kNow + s), 0u);
  EXPECT_EQ(f.run(kNow + 3600), 0u);
  auto skipped = events_of(f.journal, "sandbox_ingest");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].dump(), R"({"outcome":"skipped","reason":"loops_paused"})");
  EXPECT_FALSE(fs::exists(f.home / "sandbox-ingest.stamp"));
  fs::remove(*sentinel);
  EXPECT_EQ(f.run(kNow + 3605), 1u);
  EXPECT_EQ(events_of(f.journal, "sandbox_ingest").back()["outcome"], "ok");
}

}  // namespace
}  // namespace jiv::daemon::sandbox_ingest
