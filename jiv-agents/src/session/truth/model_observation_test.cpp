/*
 * Writes transcripts whose model record lies a chosen distance before the end, rebuilds a summary
 * from each without earlier state, and checks the model, title and report that result. The last
 * test leaves out the rebuild and hands prepared summaries straight to `observed_model`, to pin
 * down which condition wins when several apply.
 */
#include "session/truth/model_observation.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "session/truth/cursor.h"

namespace jiv::session_truth {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

// Lines of `size` bytes that are neither turns nor model records.
void filler(std::ofstream& out, uint64_t bytes) {
  // Each line is padded to exactly 4096 bytes, newline included, and whole lines are written until
  // `bytes` is reached: 30 MiB takes 7680 of them, and an uneven size rounds up.
  const std::string head = R"({"type":"event_msg","payload":{"pad":")";
  const std::string tail = "\"}}\n";
  const std::size_t line = 4096;
  const std::string l = head + std::string(line - head.size() - tail.size(), 'f') + tail;
  for (uint64_t w = 0; w < bytes; w += line) out << l;
}

// The newline is a separate literal because a raw string would keep the backslash and the n as two
// characters.
const char* kTurnContext = R"({"type":"turn_context","payload":{"model":"gpt-5"}})"
                           "\n";
const char* kCodexReply = R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"done"}})"
                          "\n";

TEST(BackfillCodex, ModelWithinThirtyTwoMebibytesIsFoundAndPastItIsCut) {
  struct Case {
    // Bytes of filler between the model record and the final reply, chosen to fall on either side
    // of the 32 MiB budget.
    uint64_t back;
    Json want;
  } cases[] = {
      {30 * kMiB, Json{{"kind", "observed"}, {"model", "gpt-5"}, {"samples", 1}}},
      {40 * kMiB, Json{{"kind", "unreadable"}, {"reason", "model record past the scan window"}}},
  };
  for (const auto& c : cases) {
    const fs::path p = testing::tree() / ("rollout-" + std::to_string(c.back) + ".jsonl");
    {
      // The inner scope closes the stream, so everything is on disk before the file is read back.
      std::ofstream out(p, std::ios::binary);
      out << kTurnContext;
      filler(out, c.back);
      out << kCodexReply;
    }
    auto cold = rebuild_file(p, codex_fold());
    ASSERT_TRUE(cold);
    // Only the assistant reply counts as a record; neither the turn context nor the filler does.
    EXPECT_EQ(cold->summary.records, 1u);
    EXPECT_EQ(observed_model("codex", p, cold->summary), c.want) << c.back;
  }
}

TEST(BackfillClaude, SyntheticAndQuotedModelsArePassedOver) {
  const fs::path p = testing::tree() / "t.jsonl";
  {
    std::ofstream out(p, std::ios::binary);
    out << R"({"type":"agent-name","agentName":"ann"})"
           "\n";
    out << R"({"type":"assistant","message":{"model":"opus","content":"a"}})"
           "\n";
    // The quotes in this content are backslash-escaped in the file, so the search text `"model":"`
    // does not occur here.
    out << R"({"type":"user","message":{"content":"\"model\":\"fake\""}})"
           "\n";
    // Going backward this comes before the "opus" record and does match the search text, so it
    // must be rejected by its value.
    out << R"({"type":"assistant","message":{"model":"<synthetic>","content":"b"}})"
           "\n";
    // Puts roughly 103 kB between the earlier records and the end, well within both the 1 MiB
    // title budget and the 4 MiB model budget.
    for (int i = 0; i < 100; ++i) out << R"({"type":"progress","pad":")" << std::string(1000, 'x') << "\"}\n";
    out << R"({"type":"assistant","message":{"content":"c"}})"
           "\n";
  }
  auto cold = rebuild_file(p, claude_fold());
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->summary.model, "opus");
  // The synthetic model must not add to the count.
  EXPECT_EQ(cold->summary.model_hits, 1u);
  EXPECT_EQ(cold->summary.title, "ann");
  EXPECT_FALSE(cold->summary.model_scan_cut);
}

TEST(BackfillClaude, NoModelInAFileWithinTheBudgetIsNoModelYet) {
  const fs::path p = testing::tree() / "t.jsonl";
  {
    std::ofstream out(p, std::ios::binary);
    // 3 MiB is under the 4 MiB budget, so the search can reach the start of the file; the missing
    // model is then reported as not there yet, not as unreadable.
    filler(out, 3 * kMiB);
    out << R"({"type":"assistant","message":{"content":"c"}})"
           "\n";
  }
  auto cold = rebuild_file(p, claude_fold());
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->summary.title, std::nullopt);
  const Json want = {{"kind", "no-model-yet"}};
  EXPECT_EQ(observed_model("claude", p, cold->summary), want);
}

TEST(ObservedModel, ReportKinds) {
  const fs::path empty = testing::tree() / "empty.jsonl";
  const fs::path full = testing::tree() / "full.jsonl";
  testing::write_file(empty, "");
  testing::write_file(full, "{}\n");
  TailSummary with_model;
  // The latest observation wins and each one counts, hence "sonnet" with 2 samples below.
  with_model.observe_model("opus");
  with_model.observe_model("sonnet");
  TailSummary cut;
  cut.model_scan_cut = true;
  // Many cases carry a model on purpose, to show that an earlier check overrides it. The path
  // `full / "inside"` treats a regular file as a directory, which fails with an error other than
  // "no such file" and so reports "unreadable".
  struct Case {
    const char* harness;
    std::optional<fs::path> path;
    std::optional<TailSummary> summary;
    Json want;
  } cases[] = {
      {"opencode", full, with_model, Json{{"kind", "not-file-backed"}}},
      {"gemini", std::nullopt, std::nullopt, Json{{"kind", "not-file-backed"}}},
      {"claude", std::nullopt, with_model, Json{{"kind", "no-transcript"}}},
      {"codex", testing::tree() / "gone.jsonl", with_model, Json{{"kind", "no-transcript"}}},
      {"claude", full / "inside", with_model, Json{{"kind", "unreadable"}, {"reason", "Not a directory"}}},
      {"claude", empty, with_model, Json{{"kind", "no-model-yet"}}},
      {"claude", full, std::nullopt, Json{{"kind", "unreadable"}, {"reason", "read failed"}}},
      {"claude", full, with_model, Json{{"kind", "observed"}, {"model", "sonnet"}, {"samples", 2}}},
      {"codex", full, cut, Json{{"kind", "unreadable"}, {"reason", "model record past the scan window"}}},
      {"codex", full, TailSummary{}, Json{{"kind", "no-model-yet"}}},
  };
  for (const auto& c : cases) {
    Json got = observed_model(c.harness, c.path, c.summary);
    EXPECT_EQ(got, c.want) << got.dump();
    // `kind` must also come first when the keys are walked in order.
    EXPECT_EQ(got.begin().key(), "kind");
  }
}

}  // namespace
}  // namespace jiv::session_truth
