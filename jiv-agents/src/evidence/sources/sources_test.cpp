/*
 * Runs the sources over transcript trees written for each test, with file times set by hand and,
 * for Claude, a fixed clock, so that age limits and order come out exact. Listings are compared by
 * session id, readers by their turns and call counts. Two further tests hold the sources to rules
 * they share: activity is the plain fold of the text or nothing, and reading a parsed line agrees
 * with reading its text.
 */
#include "evidence/sources/sources.h"

#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "drivers/claude/claude_ask.h"

namespace jiv::transcript_source {
namespace {

namespace fs = std::filesystem;
using jiv::testing::write_file;

// The clock handed to sessions_at; file times are set relative to it, so results do not depend on
// the day of the run.
constexpr std::int64_t kNow = 1'800'000'000;

// ASSERT_EQ needs a function returning void and leaves only this one, so after a failure here the
// calling test still runs on.
void set_mtime(const fs::path& p, std::int64_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

fs::path put(const fs::path& p, const std::string& text, std::int64_t mtime) {
  write_file(p, text);
  // Set after the write, which would otherwise move the modification time to the present.
  set_mtime(p, mtime);
  return p;
}

// Keeps the listing's order, so a single comparison checks both which sessions were kept and how
// they were sorted.
std::vector<std::string> ids(const std::vector<SessionFile>& s) {
  std::vector<std::string> out;
  for (const auto& f : s) out.push_back(f.session_id);
  return out;
}

// The path goes into the JSON unescaped, so it must hold no quote or backslash.
std::string cwd_row(const std::string& cwd) { return R"({"type":"user","cwd":")" + cwd + "\"}\n"; }

TEST(ClaudeSource, AgeWindowExtensionsAndOrder) {
  const fs::path root = jiv::testing::tree() / "claude-age";
  put(root / "b" / "old.jsonl", "{}\n", kNow - 365 * 86400);
  // Exactly one day old: 86400 is not greater than 86400, so the file stays. The next one is a
  // second older and falls outside.
  put(root / "b" / "edge.jsonl", "{}\n", kNow - 86400);
  put(root / "b" / "over.jsonl", "{}\n", kNow - 86401);
  // Neither this file nor the next has the extension ".jsonl" as written; the comparison respects
  // case.
  put(root / "b" / "json.json", "{}\n", kNow);
  put(root / "b" / "caps.JSONL", "{}\n", kNow);
  // Same time in two projects: the walk is by project path, so "a" comes first.
  put(root / "a" / "tie-a.jsonl", "{}\n", kNow - 10);
  put(root / "b" / "tie-b.jsonl", "{}\n", kNow - 10);
  put(root / "b" / "new.jsonl", "0123456789", kNow - 5);

  ClaudeSource src(root);
  auto one_day = src.sessions_at(1, kNow);
  // The ages are 5, 10, 10 and 86400 seconds.
  EXPECT_EQ(ids(one_day), (std::vector<std::string>{"new", "tie-a", "tie-b", "edge"}));
  EXPECT_EQ(one_day[0].bytes, 10u);
  EXPECT_EQ(one_day[0].mtime, static_cast<std::uint64_t>(kNow - 5));
  // Zero days means no limit, so "over" and "old" join at the end.
  auto all = src.sessions_at(0, kNow);
  EXPECT_EQ(ids(all), (std::vector<std::string>{"new", "tie-a", "tie-b", "edge", "over", "old"}));
  // A clock before the epoch lifts the limit.
  EXPECT_EQ(src.sessions_at(1, std::nullopt).size(), all.size());
  // A root that cannot be opened gives an empty listing, not an exception.
  EXPECT_TRUE(ClaudeSource(root / "missing").sessions_at(0, kNow).empty());
}

TEST(ClaudeSource, WorkingDirectoryFilter) {
  const fs::path root = jiv::testing::tree() / "claude-cwd";
  const std::string app = claude_ask::claude_cwd_slug("/w/app");
  const std::string sub = claude_ask::claude_cwd_slug("/w/app/sub");
  // The prefix match in session_dirs rests on this: a subdirectory's slug is its parent's slug
  // followed by a dash.
  ASSERT_TRUE(sub.starts_with(app + "-"));
  put(root / app / "mine.jsonl", cwd_row("/w/app"), kNow);
  // Lies in the right directory, but its recorded path is outside /w/app, and the record overrules
  // the directory name.
  put(root / app / "other.jsonl", cwd_row("/w/application"), kNow);
  // A null cwd counts as none, so the directory name decides, and here it equals the slug.
  put(root / app / "bare.jsonl", "{\"type\":\"user\",\"cwd\":null}\n", kNow - 1);
  put(root / sub / "deeper.jsonl", cwd_row("/w/app/sub"), kNow - 2);
  // This directory name only extends the slug, which is not enough for a file without a cwd.
  put(root / sub / "bare-sub.jsonl", "{}\n", kNow);
  // The recorded path would match, but a directory whose name fits no slug is not walked at all.
  put(root / "unrelated" / "x.jsonl", cwd_row("/w/app"), kNow);

  ClaudeSource src(root, std::vector<fs::path>{"/w/app"});
  EXPECT_EQ(src.session_dirs(), (std::vector<fs::path>{root / app, root / sub}));
  // The cwd-less file is kept only in the directory whose name is exactly a slug.
  EXPECT_EQ(ids(src.sessions_at(0, kNow)), (std::vector<std::string>{"mine", "bare", "deeper"}));
  // An empty list keeps nothing, whereas leaving the list out keeps all six files.
  EXPECT_TRUE(ClaudeSource(root, std::vector<fs::path>{}).sessions_at(0, kNow).empty());
  EXPECT_EQ(ClaudeSource(root).sessions_at(0, kNow).size(), 6u);
}

TEST(ClaudeSource, ReadTurnsAndToolUses) {
  const fs::path root = jiv::testing::tree() / "claude-read";
  // Five lines: a user row ended by CRLF, a user row marked as meta, an assistant row with two
  // calls, a line that holds the needle but is not JSON, and a row cut off inside a string.
  const std::string text =
      R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":"hello"}})"
      "\r\n"
      R"({"type":"user","isMeta":true,"message":{"content":"meta"}})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text"},{"type":"tool_use"}]}})"
      "\n"
      "not json \"tool_use\"\n"
      R"({"type":"user","message":{"content":"cut)";
  auto f = put(root / "p" / "s.jsonl", text, kNow);
  ClaudeSource src(root);
  auto listed = src.sessions_at(0, kNow);
  ASSERT_EQ(listed.size(), 1u);
  const std::string got = src.read(listed[0]);
  EXPECT_EQ(got, text);
  auto turns = src.turns(got);
  // The first two rows count, the meta one included; the cut row does not parse and gives no turn.
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].text, "hello");
  EXPECT_TRUE(turns[0].ts.has_value());
  EXPECT_EQ(turns[1].text, "meta");
  // Both come from the one assistant row, so call blocks are counted rather than rows, and the
  // line that is not JSON adds nothing.
  EXPECT_EQ(src.tool_uses(got), 2u);
  EXPECT_FALSE(src.tokens_cumulative());

  // The record in `listed` outlives its file, and read answers that with empty text.
  fs::remove(f);
  EXPECT_EQ(src.read(listed[0]), "");
  EXPECT_TRUE(src.turns("").empty());
  // No UTF-8 text contains the byte 0xff, so this file exists yet reads as empty.
  write_file(f, std::string("\xff\xfe", 2));
  EXPECT_EQ(src.read(listed[0]), "");
}

std::string meta_line(const std::string& id, const std::string& cwd) {
  return R"({"type":"session_meta","payload":{"session_id":")" + id + R"(","cwd":")" + cwd + "\"}}\n";
}

TEST(CodexSource, IdsFromMetaCwdFilterAndToolUses) {
  const fs::path root = jiv::testing::tree() / "codex";
  const std::string name_id = "11111111-2222-3333-4444-555555555555";
  const fs::path day = root / "2026" / "01" / "02";
  // The name and the metadata carry different ids, so the listing shows which one wins.
  put(day / ("rollout-2026-01-02T00-00-00-" + name_id + ".jsonl"), meta_line("meta-id", "/w/app/x"), kNow - 1);
  // Without metadata the id comes from the file name, and the missing cwd drops the session under
  // any filter.
  put(day / "rollout-2026-01-02T00-00-01-aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee.jsonl", "not json\n", kNow);

  CodexSource all(root);
  auto listed = all.sessions(0);
  EXPECT_EQ(ids(listed), (std::vector<std::string>{"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", "meta-id"}));
  EXPECT_EQ(ids(CodexSource(root, std::vector<fs::path>{"/w/app"}).sessions(0)),
            (std::vector<std::string>{"meta-id"}));
  // "/w/ap" is a string prefix of "/w/app/x" but not a parent directory of it.
  EXPECT_TRUE(CodexSource(root, std::vector<fs::path>{"/w/ap"}).sessions(0).empty());
  EXPECT_TRUE(CodexSource(root, std::vector<fs::path>{}).sessions(0).empty());

  const std::string text =
      R"({"payload":{"type":"function_call","name":"shell"}})"
      "\n"
      R"({"payload":{"type":"custom_tool_call"}})"
      "\n"
      R"({"payload":{"type":"function_call_output"}})"
      "\n"
      R"({"payload":{"type":"message","role":"user","content":"hi"}})"
      "\n";
  // One each for the function call and the custom tool call; the output row is not a call.
  EXPECT_EQ(all.tool_uses(text), 2u);
  auto turns = all.turns(text);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].text, "hi");
  EXPECT_TRUE(all.tokens_cumulative());
  EXPECT_EQ(all.harness(), "codex");
}

// The Claude and Codex sources answer the session activity fold of the text as
// it is (it reads either row shape); the adopted stores' renderings give none.
TEST(TranscriptSources, ActivityIsTheFoldOfTheTextOrNone) {
  const std::string text =
      R"({"type":"assistant","timestamp":"2026-01-01T00:00:01Z","message":{"id":"m","usage":{"input_tokens":3},"content":[{"type":"tool_use","name":"Write","input":{"file_path":"a.rs","content":"x\ny\n"}}]}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"turn_aborted"}})"
      "\n"
      "not json\n";
  // The expected value comes from the fold itself, so the two asserts first make sure that it is
  // not an empty summary, which would prove little.
  const auto want = session_activity::codex_activity(text);
  ASSERT_EQ(want.lines_added, 2u);
  ASSERT_EQ(want.aborted_turns, 1u);
  const ClaudeSource claude(jiv::testing::tree() / "none");
  const CodexSource codex(jiv::testing::tree() / "none");
  const OpencodeSessions opencode(opencode_transcript::OpencodeSource{});
  const JivaneSessions jivane(jivane_harness::source::JivaneSource{});
  // Calls go through base pointers, as a caller walking all harnesses would make them.
  const TranscriptSource* sources[] = {&claude, &codex, &opencode, &jivane};
  EXPECT_EQ(sources[0]->activity(text), want);
  EXPECT_EQ(sources[1]->activity(text), want);
  EXPECT_EQ(sources[2]->activity(text), std::nullopt);
  EXPECT_EQ(sources[3]->activity(text), std::nullopt);
}

TEST(TranscriptSources, OneParsedLineGivesWhatTheTextReadersGiveForIt) {
  // Each line read alone by the text readers, and the same line handed over
  // already parsed, must agree: the rollup fold reads lines the second way.
  const std::vector<std::string> lines = {
      R"({"type":"user","timestamp":"2025-03-01T12:00:00.250Z","message":{"role":"user","content":"fix it"}})",
      R"({"type":"user","isMeta":true,"message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})",
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1"},{"type":"tool_use","id":"t2"},{"type":"text","text":"user"}]}})",
      R"({"type":"assistant","message":{"role":"user","content":"not a user row"}})",
      R"({"type":"response_item","timestamp":"2025-03-01T12:00:01Z","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}})",
      R"({"type":"response_item","payload":{"type":"function_call","name":"shell"}})",
      R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch"}})",
      R"({"type":"event_msg","payload":{"type":"user_message","message":"\"user\" in text only"}})",
  };
  const ClaudeSource claude("/none");
  const CodexSource codex(std::optional<fs::path>("/none"));
  // Both sources get all eight lines, so each also meets the row shape of the other harness.
  for (const TranscriptSource* source : {static_cast<const TranscriptSource*>(&claude), static_cast<const TranscriptSource*>(&codex)}) {
    for (const auto& line : lines) {
      const auto row = json_text::parse(line);
      ASSERT_TRUE(row) << line;
      // Computed rather than spelled out: the test proves that the two ways agree, not that either
      // value is right.
      const auto want = source->turns(line);
      const auto got = source->line_turns(line, *row);
      // Must be an ASSERT, since the loop below indexes got by the size of want.
      ASSERT_EQ(got.size(), want.size()) << source->harness() << ": " << line;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].ts, want[i].ts) << line;
        EXPECT_EQ(got[i].text, want[i].text) << line;
        EXPECT_EQ(got[i].row, want[i].row) << line;
      }
      // The third line, for example, gives 2 for Claude and 0 for Codex, as it has no payload.
      EXPECT_EQ(source->line_tool_uses(line, *row), source->tool_uses(line)) << source->harness() << ": " << line;
    }
  }
}

TEST(SessionOrder, StableNewestFirstAndWholeComponents) {
  // Times 5, 9, 5 and 0: "2" leads, "1" and "3" tie and keep their order, and the unknown time 0
  // sorts last.
  std::vector<SessionFile> s = {{"a", "1", 5, 0}, {"b", "2", 9, 0}, {"c", "3", 5, 0}, {"d", "4", 0, 0}};
  sort_sessions(s);
  EXPECT_EQ(ids(s), (std::vector<std::string>{"2", "1", "3", "4"}));
  EXPECT_TRUE(starts_with_dir("/w/app", "/w/app"));
  EXPECT_TRUE(starts_with_dir("/w/app/sub", "/w/app/"));
  EXPECT_FALSE(starts_with_dir("/w/application", "/w/app"));
  EXPECT_FALSE(starts_with_dir("/w", "/w/app"));
}

}  // namespace
}  // namespace jiv::transcript_source
