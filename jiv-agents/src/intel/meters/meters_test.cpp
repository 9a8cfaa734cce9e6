#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "intel/meters/correction_meter.h"
#include "intel/meters/refusal_rate.h"
#include "intel/meters/refusal_trend.h"

namespace jiv {
namespace {

using json_text::Json;
namespace fs = std::filesystem;

std::string claude_use(const std::string& id) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":"Bash"}]}})" "\n";
}
std::string claude_result(const std::string& id, const std::string& content_json) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + content_json + "}]}}\n";
}

TEST(RefusalBuckets, TableOrderCaseAndCut) {
  struct Case {
    std::string text;
    std::vector<std::string_view> buckets;
  };
  const Case cases[] = {
      {"validation error: KEY is required", {"usage_error"}},
      {"Traceback ... timed out", {"timeout", "parse_error"}},
      {"Timed out", {}},
      {std::string(4000, 'x') + "Traceback", {}},
      {std::string(3992, 'x') + "Traceback", {}},
      {std::string(3991, 'x') + "Traceback", {"parse_error"}},
      {"see rule 12 (style)", {"style_lint"}},
      {"the user doesn't want to proceed", {"user_reject"}},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_rate::buckets_of(c.text), c.buckets) << c.text.substr(0, 40);
  // Characters, not bytes: 3996 two-byte letters still leave room for the word.
  std::string wide;
  for (int i = 0; i < 3996; ++i) wide += "\u00e9";
  EXPECT_EQ(refusal_rate::buckets_of(wide + "zsh:"), std::vector<std::string_view>{"parse_error"});
}

TEST(RefusalRate, LoadDiscountDropsGateAndTimeoutOnlyCalls) {
  std::string t = claude_use("a") + claude_use("b") + claude_use("c") + claude_use("d") +
                  claude_result("a", R"("spawn-gate: full")") + claude_result("b", R"("timed out")") +
                  claude_result("c", R"([{"type":"text","text":"Usage:"},{"type":"text","text":" x"}])") +
                  claude_result("d", R"("ok")") + "not json\n";
  Json r = refusal_rate::rate_from_text("claude", t, 200, true);
  EXPECT_EQ(r.dump(), R"({"rate":0.25,"rate_full":0.75,"refused":1,"total":4,"window":4,"load_discounted":true})");
  EXPECT_EQ(refusal_rate::rate_from_text("claude", t, 200, false)["refused"], 3);
}

TEST(RefusalRate, ClaudeWindowKeepsTheTrailingCalls) {
  std::string t;
  for (int i = 0; i < 250; ++i) t += claude_use("u" + std::to_string(i));
  for (int i = 0; i < 50; ++i) t += claude_result("u" + std::to_string(i), R"("Traceback")");
  t += claude_result("u249", R"("KeyError")");
  Json r = refusal_rate::rate_from_text("claude", t, 200, false);
  EXPECT_EQ(r["total"], 200);
  EXPECT_EQ(r["refused"], 1);
  // "Codex" is not the Codex harness: its rows read by the Claude rule.
  EXPECT_EQ(refusal_rate::rate_from_text("Codex", t, 200, false)["total"], 200);
}

TEST(RefusalRate, RowsTheOnePassReaderLeavesToTheWholeParseCountTheSame) {
  // Escaped ids, types and contents, a result made of blocks, a key given twice
  // and a row whose tool use stands outside a message: each read as its whole
  // document reads it.
  const std::string t =
      claude_use("a") + R"({"type":"assistant","message":{"content":[{"type":"tool\u005fuse","id":"b\u0031"}]}})" "\n" +
      R"({"content":[{"type":"tool_use","id":"c"}]})" "\n" +
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"d","id":"e"}]}})" "\n" +
      claude_result("a", R"("Trace\u0062ack")") + claude_result("b\\u0031", R"([{"type":"text","text":"Usage:"}])") +
      claude_result("c", R"("zsh: no")") + claude_result("e", R"("KeyError")") + claude_result("d", R"("ok")") +
      claude_result("a", R"(7)");
  Json r = refusal_rate::rate_from_text("claude", t, 200, false);
  // a's last result (a number) has no text; b1 and c refuse; e's result goes to
  // the tool use whose repeated key keeps the last value.
  EXPECT_EQ(r.dump(), R"({"rate":0.75,"rate_full":0.75,"refused":3,"total":4,"window":4,"load_discounted":false})");
}

TEST(RefusalRate, AResultIsReadDecodedAndAnIdNamedTwiceInTheWindowIsAnsweredOnce) {
  // The refusal shows only once the result's escaped quotes are decoded; the
  // second use of x finds its result already taken.
  const std::string t = claude_use("g") + claude_result("g", R"("{\"status\": \"refused\"}")") + claude_use("x") +
                        claude_use("x") + claude_result("x", R"("Traceback")");
  Json r = refusal_rate::rate_from_text("claude", t, 200, false);
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["refused"], 2);
  EXPECT_EQ(refusal_rate::rate_from_text("claude", t, 200, true)["refused"], 1);
  EXPECT_EQ(refusal_rate::rate_from_text("claude", t, 2, false)["refused"], 1);
}

TEST(RefusalRate, CodexOutputsMatchByCallIdOrTheNewestWaitingCall) {
  auto call = [](const std::string& id) {
    return R"({"payload":{"type":"function_call","call_id":")" + id + "\"}}\n";
  };
  std::string by_id = call("1") + call("2") + call("3") +
                      R"({"payload":{"type":"function_call_output","call_id":"1","output":"ok"}})" "\n"
                      R"({"payload":{"type":"function_call_output","call_id":"3","output":"Traceback"}})" "\n";
  Json r = refusal_rate::rate_from_text("codex", by_id, 200, false);
  EXPECT_EQ(r["total"], 3);
  EXPECT_EQ(r["refused"], 1);

  std::string newest = R"({"payload":{"type":"local_shell_call"}})" "\n"
                       R"({"payload":{"type":"custom_tool_call"}})" "\n"
                       R"({"payload":{"type":"custom_tool_call_output","output":[{"text":"zsh:"}]}})" "\n";
  // The second call is the newest waiting one: the window of one keeps it alone.
  EXPECT_EQ(refusal_rate::rate_from_text("codex", newest, 1, false)["refused"], 1);
  EXPECT_EQ(refusal_rate::rate_from_text("codex", "", 200, false).dump(),
            R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":0,"window":0,"load_discounted":false})");
}

TEST(RefusalTrend, RingKeepsThreeAndReadsPriors) {
  fs::path dir = testing::tree() / "refusal-trend";
  EXPECT_EQ(refusal_trend::priors(dir, "team/alpha"), std::make_pair(std::optional<refusal_trend::Prior>(),
                                                                     std::optional<refusal_trend::Prior>()));
  refusal_trend::record(dir, "team/alpha", "t1", 0.5, false);
  fs::path file = dir / "team_alpha.json";
  ASSERT_TRUE(fs::exists(file));
  auto [latest, previous] = refusal_trend::priors(dir, "team/alpha");
  EXPECT_EQ(latest, (refusal_trend::Prior{0.5, false}));
  EXPECT_FALSE(previous);
  refusal_trend::record(dir, "team/alpha", "t2", 0.25, true);
  refusal_trend::record(dir, "team/alpha", "t3", 0.0, false);
  refusal_trend::record(dir, "team/alpha", "t4", 1.0, false);
  auto ring = refusal_trend::read_ring(file);
  ASSERT_EQ(ring.size(), 3u);
  EXPECT_EQ(ring[0].dump(), R"({"ts":"t2","rate":0.25,"discounted":true})");
  EXPECT_EQ(ring[2]["ts"], "t4");

  testing::write_file(file, R"([{"ts":"a","rate":0},{"ts":"b","rate":"x"}])");
  auto [l2, p2] = refusal_trend::priors(dir, "team/alpha");
  EXPECT_FALSE(l2);
  EXPECT_EQ(p2, (refusal_trend::Prior{0.0, false}));

  testing::write_file(file, R"({"not":"a ring"})");
  EXPECT_TRUE(refusal_trend::read_ring(file).empty());
  refusal_trend::record(dir, "team/alpha", "t5", 0.1, false);
  EXPECT_EQ(refusal_trend::read_ring(file).size(), 1u);

  refusal_trend::record(dir, "", "t6", 0.1, false);
  EXPECT_FALSE(fs::exists(dir / ".json"));
}

TEST(RefusalTrend, UnwritableDirectoryWarnsAndReturns) {
  fs::path blocker = testing::tree() / "blocker";
  testing::write_file(blocker, "a file, not a directory");
  ::testing::internal::CaptureStderr();
  refusal_trend::record(blocker / "refusal-trend", "a", "t", 0.1, false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("lead-checkin: WARNING: refusal trend not recorded: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(CorrectionMeter, LineAndDataFollowTheReading) {
  struct Case {
    std::string reading;
    std::string line;
  };
  const Case cases[] = {
      {R"({"unmeasured":"no compaction windows to count corrections in for harness codex"})",
       "self_correction: unmeasured (no compaction windows to count corrections in for harness codex)"},
      {R"({"recent":[]})", "self_correction: unmeasured (no compaction window read)"},
      {"null", "self_correction: unmeasured (no compaction window read)"},
      {R"({"recent":[{"window":1,"self_caught":2,"operator_caught":1,"interrupts":0,"rejects":3}]})",
       "self_correction: window 1 (open) self 2 / operator 1 (interrupts 0, rejects 3)"},
      {R"({"recent":[{"window":3,"self_caught":1,"operator_caught":"x"},{"window":4,"self_caught":0,"operator_caught":2,"interrupts":1,"rejects":0}]})",
       "self_correction: window 4 (open) self 0 / operator 2 (interrupts 1, rejects 0); window 3 self 1 / operator 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(correction_meter::render_line(Json::parse(c.reading)), c.line) << c.reading;

  Json data = Json::parse(R"({"scope":"a","operator_caught_window":7})");
  correction_meter::add_data(Json::parse(R"({"self_caught_window":1,"correction_windows":[]})"), data);
  EXPECT_EQ(data.dump(),
            R"({"scope":"a","operator_caught_window":null,"self_caught_window":1,"correction_windows":[]})");
}

TEST(CorrectionMeter, ReadingAnswersTheTranscriptsGaps) {
  testing::EnvScope none({{"JIV_HARNESS_NAME", std::nullopt}, {"JIV_HARNESS_SESSION_ID", std::nullopt},
                          {"CLAUDE_CODE_SESSION_ID", std::nullopt}, {"CODEX_THREAD_ID", std::nullopt},
                          {"CLAUDECODE", std::nullopt}, {"CODEX_SESSION_ID", std::nullopt}});
  auto r = correction_meter::r_correction_meter();
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "no session id resolved from the ambient environment");

  testing::EnvScope gemini({{"JIV_HARNESS_NAME", "gemini"}, {"JIV_HARNESS_SESSION_ID", "s1"}});
  auto g = correction_meter::r_correction_meter();
  ASSERT_TRUE(std::holds_alternative<Json>(g));
  EXPECT_EQ(std::get<Json>(g).dump(), R"({"unmeasured":"no transcript store reader for harness gemini"})");
}

// The rate's answer over whole transcripts, and the trend ring's file: its
// name, the entries it keeps, its priors and its replacement under two writers.
std::string codex_row(const std::string& payload) { return R"({"type":"response_item","payload":)" + payload + "}\n"; }

TEST(RefusalRateAnswer, KeysRatesAndCountsOverWholeTranscripts) {
  struct Case {
    const char* what;
    std::string harness;
    std::string transcript;
    bool discounted;
    std::string answer;
  };
  const Case cases[] = {
      {"an empty transcript", "claude", "", false,
       R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":0,"window":0,"load_discounted":false})"},
      {"lines that do not parse, and a CRLF row", "claude", "{not json\r\n\r\n" + claude_use("a").insert(claude_use("a").size() - 1, "\r"), true,
       R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":1,"window":1,"load_discounted":true})"},
      {"a call without a result counts toward the total only", "claude",
       claude_use("a") + claude_use("b") + claude_result("a", Json("command not found").dump()), false,
       R"({"rate":0.5,"rate_full":0.5,"refused":1,"total":2,"window":2,"load_discounted":false})"},
      {"under load a gate refusal with a usage error still refuses", "claude",
       claude_use("a") + claude_use("b") + claude_result("a", Json("spawn-gate: busy; Usage: x").dump()) + claude_result("b", Json("Command timed out").dump()),
       true, R"({"rate":0.5,"rate_full":1.0,"refused":1,"total":2,"window":2,"load_discounted":true})"},
      {"a Codex output whose id no call has is dropped", "codex",
       codex_row(R"({"type":"function_call","call_id":"c1"})") + codex_row(R"({"type":"function_call"})") +
           codex_row(R"({"type":"function_call_output","call_id":"c9","output":"Traceback"})"),
       false, R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":2,"window":2,"load_discounted":false})"},
      {"a Codex output by id replaces an earlier one", "codex",
       codex_row(R"({"type":"function_call","call_id":"c1"})") +
           codex_row(R"({"type":"function_call_output","call_id":"c1","output":"Traceback"})") +
           codex_row(R"({"type":"function_call_output","call_id":"c1","output":"fine"})"),
       false, R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":1,"window":1,"load_discounted":false})"},
      {"outputs without an id fill the waiting calls, then are dropped", "codex",
       codex_row(R"({"type":"function_call","call_id":"c1"})") + codex_row(R"({"type":"local_shell_call"})") +
           codex_row(R"({"type":"function_call_output","output":"fine"})") +
           codex_row(R"({"type":"function_call_output","output":"fine"})") +
           codex_row(R"({"type":"function_call_output","output":"Traceback"})"),
       false, R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":2,"window":2,"load_discounted":false})"},
      {"an array output joined without separators", "codex",
       codex_row(R"({"type":"custom_tool_call","call_id":"c1"})") +
           codex_row(R"({"type":"custom_tool_call_output","call_id":"c1","output":[{"text":"Trace"},{"text":"back"}]})"),
       false, R"({"rate":1.0,"rate_full":1.0,"refused":1,"total":1,"window":1,"load_discounted":false})"},
      {"Codex rows read by another harness name count nothing", "CODEX",
       codex_row(R"({"type":"function_call","call_id":"c1"})"), false,
       R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":0,"window":0,"load_discounted":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(refusal_rate::rate_from_text(c.harness, c.transcript, 200, c.discounted).dump(), c.answer) << c.what;
}

TEST(RefusalRateAnswer, AWindowOf200Over250CodexCalls) {
  std::string t;
  for (int i = 0; i < 250; ++i) {
    const std::string id = "c" + std::to_string(i);
    t += codex_row(R"({"type":"function_call","call_id":")" + id + "\"}");
    // The first 50 calls all refuse; of the rest, every tenth.
    const bool refuses = i < 50 || i % 10 == 0;
    t += codex_row(R"({"type":"function_call_output","call_id":")" + id + R"(","output":")" +
                  (refuses ? "Traceback" : "ok") + "\"}");
  }
  Json r = refusal_rate::rate_from_text("codex", t, 200, false);
  EXPECT_EQ(r["total"], 200);
  EXPECT_EQ(r["window"], 200);
  EXPECT_EQ(r["refused"], 20);
  EXPECT_DOUBLE_EQ(r["rate"].get<double>(), 0.1);
}

TEST(RefusalTrendRing, FileNameEntriesKeptAndPriors) {
  const fs::path dir = testing::tree() / "refusal-trend";
  EXPECT_EQ(refusal_trend::scope_path(dir, "a/b:c"), dir / "a_b_c.json");
  const fs::path file = dir / "a_b_c.json";
  // Entries of another shape stay as they are; the oldest leave first.
  testing::write_file(file, R"([7,{"ts":"x","rate":"high","extra":[1]}])");
  refusal_trend::record(dir, "a/b:c", "t1", 0.5, true);
  EXPECT_EQ(testing::read_file(file), R"([7,{"ts":"x","rate":"high","extra":[1]},{"ts":"t1","rate":0.5,"discounted":true}])");
  refusal_trend::record(dir, "a/b:c", "t2", 0.0, false);
  EXPECT_EQ(testing::read_file(file),
            R"([{"ts":"x","rate":"high","extra":[1]},{"ts":"t1","rate":0.5,"discounted":true},{"ts":"t2","rate":0.0,"discounted":false}])");

  struct Case {
    const char* ring;
    std::optional<refusal_trend::Prior> latest, previous;
  };
  const Case cases[] = {
      {R"([{"rate":1},{"rate":0.25,"discounted":"yes"}])", refusal_trend::Prior{0.25, false}, refusal_trend::Prior{1.0, false}},
      {R"([{"rate":0.5,"discounted":true},{"rate":null}])", std::nullopt, refusal_trend::Prior{0.5, true}},
      {R"([{"rate":2e-1,"discounted":1}])", refusal_trend::Prior{0.2, false}, std::nullopt},
      {R"([3,[0.5]])", std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {"[{\"rate\":0.5}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::write_file(file, c.ring);
    auto [latest, previous] = refusal_trend::priors(dir, "a/b:c");
    EXPECT_EQ(latest, c.latest) << c.ring;
    EXPECT_EQ(previous, c.previous) << c.ring;
  }
}

TEST(RefusalTrendRing, AFailedWriteWarnsAndLeavesTheRing) {
  const fs::path dir = testing::tree() / "ro-trend";
  refusal_trend::record(dir, "s", "t1", 0.5, false);
  const std::string before = testing::read_file(dir / "s.json");
  // The ring's place is taken by a directory: the write cannot replace it.
  fs::create_directories(dir / "t.json" / "inside");
  ::testing::internal::CaptureStderr();
  refusal_trend::record(dir, "t", "t2", 0.1, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("lead-checkin: WARNING: refusal trend not recorded: ", 0), 0u) << err;
  EXPECT_TRUE(fs::is_directory(dir / "t.json" / "inside"));
  EXPECT_EQ(testing::read_file(dir / "s.json"), before);
  // An empty scope writes nothing and says nothing.
  ::testing::internal::CaptureStderr();
  refusal_trend::record(dir, "", "t3", 0.1, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST(RefusalTrendRing, TwoWritersOfOneScopeAlwaysLeaveAWholeRing) {
  const fs::path dir = testing::tree() / "shared-trend";
  constexpr int kWriters = 2, kRecords = 150;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A long timestamp makes each write large enough to interleave.
      const std::string ts = "w" + std::to_string(w) + std::string(4000, 'x');
      for (int i = 0; i < kRecords; ++i) refusal_trend::record(dir, "team/one", ts, 0.5, w == 1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Every reading while the two write is the old ring or a new one, never a torn mix.
  std::size_t torn = 0, seen = 0;
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    if (!fs::exists(dir / "team_one.json", ec)) continue;
    const auto ring = refusal_trend::read_ring(dir / "team_one.json");
    ++seen;
    if (ring.empty()) ++torn;
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0u) << "of " << seen;
  const auto ring = refusal_trend::read_ring(dir / "team_one.json");
  ASSERT_EQ(ring.size(), 3u);
  for (const auto& entry : ring) EXPECT_TRUE(entry.is_object() && entry["rate"] == 0.5);
  // No staged file is left beside the ring.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += 1, (void)entry;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace jiv
