#include "history/transcript_tail/transcript_tail.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::transcript_tail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::tree;
using testing::write_file;

const std::string kClaudeReply =
    R"({"type":"assistant","message":{"content":[{"type":"tool_use"},{"type":"text","text":"\n  Done: tests green\nmore"}],)"
    R"("usage":{"input_tokens":1200,"cache_read_input_tokens":30000,"cache_creation_input_tokens":999}}})";

TEST(TranscriptTail, NewestReplyBeatsAnyFinishedTaskMessage) {
  struct Case {
    std::string tail;
    std::optional<std::string> line;
  } cases[] = {
      {kClaudeReply + "\n", "Done: tests green"},
      // A newer task_complete does not beat an older reply.
      {R"({"type":"response_item","payload":{"role":"assistant","type":"message","content":[{"type":"output_text","text":"codex says"}]}})"
       "\n" R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"finished"}})",
       "codex says"},
      {R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"older"}})"
       "\n" R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"newest"}})" "\r\nnot json",
       "newest"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"  \n\t"}]}})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_tail(c.tail), c.line) << c.tail;
}

TEST(TranscriptTail, LineDropsControlsAndStopsAt160Characters) {
  EXPECT_EQ(tail_line("\n \n a\x01" "b\xC2\x85" "c \nsecond"), "abc");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_EQ(tail_line(wide)->size(), 320u);  // 160 two-byte characters
  EXPECT_EQ(tail_line("\x01\x02"), std::nullopt);
}

TEST(TranscriptTail, ContextUseFromTheNewestUsage) {
  EXPECT_EQ(context_use(kClaudeReply), "32k");
  const std::string codex =
      R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":50000},"model_context_window":200000}})";
  EXPECT_EQ(context_use(codex), "25%");
  // A usage written with a fraction is passed over for the older line.
  EXPECT_EQ(context_use(codex + "\n" +
                        R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":1.0},"model_context_window":2}})"),
            "25%");
  EXPECT_EQ(context_use(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":5},"model_context_window":0}})"),
            std::nullopt);
}

TEST(TranscriptTail, LongFileTailStartsAtALineBoundary) {
  const fs::path p = tree() / "long.jsonl";
  std::string body(70000, 'x');
  body += "\n" + kClaudeReply + "\n";
  write_file(p, body);
  auto t = read_tail(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kClaudeReply + "\n");
  EXPECT_EQ(read_tail(tree() / "absent.jsonl"), std::nullopt);
}

TEST(TranscriptTail, ReaderFindsTranscriptsByIdAndRescansAtMostPerInterval) {
  const fs::path projects = tree() / "claude-projects", codex = tree() / "codex";
  testing::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", projects.string()},
                         {"CODEX_HOME", codex.string()},
                         {"JIV_GLOBAL_SETTINGS_PATH", (tree() / "none.toml").string()}});
  write_file(projects / "-work-x" / "abc-1.jsonl", kClaudeReply + "\n");
  const std::string rollout_id = "0123456789abcdef0123456789abcdef0123";
  write_file(codex / "sessions" / "2026" / "12" / ("rollout-2026-12-29-" + rollout_id + ".jsonl"),
             R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"rolled"}})");
  write_file(tree() / "given.jsonl", R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":"given"}})");

  TailReader reader(1h);
  auto [tails, ctx] = reader.tails_and_ctx({{"abc-1", std::nullopt},
                                            {rollout_id, std::nullopt},
                                            {"zz-not-hex", std::nullopt},
                                            {"ffff", (tree() / "given.jsonl").string()}});
  EXPECT_EQ(tails, (TextMap{{"abc-1", "Done: tests green"}, {rollout_id, "rolled"}, {"ffff", "given"}}));
  EXPECT_EQ(ctx, (TextMap{{"abc-1", "32k"}}));
  EXPECT_EQ(reader.scans(), 1u);
  // Known paths need no rescan; a still-missing id waits for the interval.
  (void)reader.tails_and_ctx({{"abc-1", std::nullopt}});
  EXPECT_EQ(reader.scans(), 1u);
  (void)reader.tails_and_ctx({{"abc-1", std::nullopt}, {"dead", std::nullopt}});
  EXPECT_EQ(reader.scans(), 1u);
  TailReader eager(0ms);
  (void)eager.tails_and_ctx({{"dead", std::nullopt}});
  (void)eager.tails_and_ctx({{"dead", std::nullopt}});
  EXPECT_EQ(eager.scans(), 2u);
}

}  // namespace
}  // namespace jiv::transcript_tail
