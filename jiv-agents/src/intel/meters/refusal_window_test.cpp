// The rate's answer over whole transcripts, and the trend ring's file: its
// name, the entries it keeps, its priors and its replacement under two writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "intel/meters/refusal_rate.h"
#include "intel/meters/refusal_trend.h"

namespace jiv {
namespace {

using json_text::Json;
namespace fs = std::filesystem;

// The id is pasted in unescaped, so callers must pass one that needs no JSON escaping. The newline
// ends the row, which lets transcripts be built by plain concatenation.
std::string rw_use(const std::string& id) {
  return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id + R"(","name":"Bash"}]}})" "\n";
}
// Unlike the id, the text goes through the JSON writer, so it may hold quotes or line breaks and
// still stay on one row.
std::string rw_result(const std::string& id, const std::string& text) {
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":)" + Json(text).dump() + "}]}}\n";
}
// The payload must already be a complete JSON object; it is inserted as it stands.
std::string rw_codex(const std::string& payload) { return R"({"type":"response_item","payload":)" + payload + "}\n"; }

// Each answer is compared as dumped text, which fixes the key order and the number form (0.0 for a
// rate, 0 for a count) along with the values.
TEST(RefusalRateAnswer, KeysRatesAndCountsOverWholeTranscripts) {
  struct Case {
    const char* what;
    std::string harness;
    std::string transcript;
    bool discounted;
    std::string answer;
  };
  // Worked through, the load case has two calls. The first result matches both gate_refusal and
  // usage_error, so it counts in both rates; the second matches only timeout, so it counts in
  // rate_full alone, giving 1/2 and 2/2. In the case of outputs without ids, the first goes to the
  // latest waiting call, the second to the one before it, and the third finds none waiting, so its
  // "Traceback" changes nothing. The split "Trace" and "back" match a pattern only if joined with
  // nothing between them.
  const Case cases[] = {
      {"an empty transcript", "claude", "", false,
       R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":0,"window":0,"load_discounted":false})"},
      {"lines that do not parse, and a CRLF row", "claude", "{not json\r\n\r\n" + rw_use("a").insert(rw_use("a").size() - 1, "\r"), true,
       R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":1,"window":1,"load_discounted":true})"},
      {"a call without a result counts toward the total only", "claude",
       rw_use("a") + rw_use("b") + rw_result("a", "command not found"), false,
       R"({"rate":0.5,"rate_full":0.5,"refused":1,"total":2,"window":2,"load_discounted":false})"},
      {"under load a gate refusal with a usage error still refuses", "claude",
       rw_use("a") + rw_use("b") + rw_result("a", "spawn-gate: busy; Usage: x") + rw_result("b", "Command timed out"),
       true, R"({"rate":0.5,"rate_full":1.0,"refused":1,"total":2,"window":2,"load_discounted":true})"},
      {"a Codex output whose id no call has is dropped", "codex",
       rw_codex(R"({"type":"function_call","call_id":"c1"})") + rw_codex(R"({"type":"function_call"})") +
           rw_codex(R"({"type":"function_call_output","call_id":"c9","output":"Traceback"})"),
       false, R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":2,"window":2,"load_discounted":false})"},
      {"a Codex output by id replaces an earlier one", "codex",
       rw_codex(R"({"type":"function_call","call_id":"c1"})") +
           rw_codex(R"({"type":"function_call_output","call_id":"c1","output":"Traceback"})") +
           rw_codex(R"({"type":"function_call_output","call_id":"c1","output":"fine"})"),
       false, R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":1,"window":1,"load_discounted":false})"},
      {"outputs without an id fill the waiting calls, then are dropped", "codex",
       rw_codex(R"({"type":"function_call","call_id":"c1"})") + rw_codex(R"({"type":"local_shell_call"})") +
           rw_codex(R"({"type":"function_call_output","output":"fine"})") +
           rw_codex(R"({"type":"function_call_output","output":"fine"})") +
           rw_codex(R"({"type":"function_call_output","output":"Traceback"})"),
       false, R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":2,"window":2,"load_discounted":false})"},
      {"an array output joined without separators", "codex",
       rw_codex(R"({"type":"custom_tool_call","call_id":"c1"})") +
           rw_codex(R"({"type":"custom_tool_call_output","call_id":"c1","output":[{"text":"Trace"},{"text":"back"}]})"),
       false, R"({"rate":1.0,"rate_full":1.0,"refused":1,"total":1,"window":1,"load_discounted":false})"},
      {"Codex rows read by another harness name count nothing", "CODEX",
       rw_codex(R"({"type":"function_call","call_id":"c1"})"), false,
       R"({"rate":0.0,"rate_full":0.0,"refused":0,"total":0,"window":0,"load_discounted":false})"},
  };
  // The window of 200 is larger than any case here, so it never cuts and total is the number of
  // calls found.
  for (const auto& c : cases)
    EXPECT_EQ(refusal_rate::rate_from_text(c.harness, c.transcript, 200, c.discounted).dump(), c.answer) << c.what;
}

// The window must drop the oldest 50 calls, which are the ones that all refuse; counting over all
// 250 would give 70 refusals instead of 20.
TEST(RefusalRateAnswer, AWindowOf200Over250CodexCalls) {
  std::string t;
  for (int i = 0; i < 250; ++i) {
    const std::string id = "c" + std::to_string(i);
    t += rw_codex(R"({"type":"function_call","call_id":")" + id + "\"}");
    // The first 50 calls all refuse; of the rest, every tenth.
    const bool refuses = i < 50 || i % 10 == 0;
    // "Traceback" falls into the parse_error bucket and "ok" into none. Every output carries its
    // call's id, so the pairing does not depend on which call is still waiting.
    t += rw_codex(R"({"type":"function_call_output","call_id":")" + id + R"(","output":")" +
                  (refuses ? "Traceback" : "ok") + "\"}");
  }
  Json r = refusal_rate::rate_from_text("codex", t, 200, false);
  EXPECT_EQ(r["total"], 200);
  EXPECT_EQ(r["window"], 200);
  // Calls 50 to 249 remain, and the multiples of ten among them run from 50 to 240: 20 refusals,
  // hence 20/200 = 0.1.
  EXPECT_EQ(r["refused"], 20);
  EXPECT_DOUBLE_EQ(r["rate"].get<double>(), 0.1);
}

// The first half follows one file through two records; the second half rewrites that file for each
// case and reads its priors back.
TEST(RefusalTrendRing, FileNameEntriesKeptAndPriors) {
  const fs::path dir = testing::tree() / "refusal-trend";
  EXPECT_EQ(refusal_trend::scope_path(dir, "a/b:c"), dir / "a_b_c.json");
  const fs::path file = dir / "a_b_c.json";
  // Entries of another shape stay as they are; the oldest leave first.
  testing::write_file(file, R"([7,{"ts":"x","rate":"high","extra":[1]}])");
  // Two entries are already there, so this one fills the ring to three and nothing leaves yet.
  refusal_trend::record(dir, "a/b:c", "t1", 0.5, true);
  EXPECT_EQ(testing::read_file(file), R"([7,{"ts":"x","rate":"high","extra":[1]},{"ts":"t1","rate":0.5,"discounted":true}])");
  // The fourth entry pushes out the bare 7; entries are dropped by age, whatever their shape.
  refusal_trend::record(dir, "a/b:c", "t2", 0.0, false);
  EXPECT_EQ(testing::read_file(file),
            R"([{"ts":"x","rate":"high","extra":[1]},{"ts":"t1","rate":0.5,"discounted":true},{"ts":"t2","rate":0.0,"discounted":false}])");

  struct Case {
    const char* ring;
    std::optional<refusal_trend::Prior> latest, previous;
  };
  // An integer rate reads as a double, and a flag counts only when it is the boolean true. A null
  // rate leaves the latest reading missing while the previous one stays in its own place. The
  // array without its closing bracket does not parse, so it reads like an empty ring.
  const Case cases[] = {
      {R"([{"rate":1},{"rate":0.25,"discounted":"yes"}])", refusal_trend::Prior{0.25, false}, refusal_trend::Prior{1.0, false}},
      {R"([{"rate":0.5,"discounted":true},{"rate":null}])", std::nullopt, refusal_trend::Prior{0.5, true}},
      {R"([{"rate":2e-1,"discounted":1}])", refusal_trend::Prior{0.2, false}, std::nullopt},
      {R"([3,[0.5]])", std::nullopt, std::nullopt},
      {"[]", std::nullopt, std::nullopt},
      {"[{\"rate\":0.5}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Replaces the ring left by the case before, so no case depends on another.
    testing::write_file(file, c.ring);
    auto [latest, previous] = refusal_trend::priors(dir, "a/b:c");
    EXPECT_EQ(latest, c.latest) << c.ring;
    EXPECT_EQ(previous, c.previous) << c.ring;
  }
}

// One key is recorded normally first, to show that a later failure under another key in the same
// directory leaves it untouched.
TEST(RefusalTrendRing, AFailedWriteWarnsAndLeavesTheRing) {
  const fs::path dir = testing::tree() / "ro-trend";
  refusal_trend::record(dir, "s", "t1", 0.5, false);
  const std::string before = testing::read_file(dir / "s.json");
  // The ring's place is taken by a directory: the write cannot replace it.
  fs::create_directories(dir / "t.json" / "inside");
  ::testing::internal::CaptureStderr();
  refusal_trend::record(dir, "t", "t2", 0.1, false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 can only match at the start, so this checks the prefix and
  // leaves the system's own error text open.
  EXPECT_EQ(err.rfind("lead-checkin: WARNING: refusal trend not recorded: ", 0), 0u) << err;
  EXPECT_TRUE(fs::is_directory(dir / "t.json" / "inside"));
  EXPECT_EQ(testing::read_file(dir / "s.json"), before);
  // An empty scope writes nothing and says nothing.
  ::testing::internal::CaptureStderr();
  // The empty key returns before a path is built, so no file named only ".json" appears.
  refusal_trend::record(dir, "", "t3", 0.1, false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  // Only s.json is a regular file, since t.json is a directory; a temporary file left by the
  // failed write would make the count two.
  EXPECT_EQ(files, 1u);
}

// Two child processes record under the same key while the parent keeps reading the file; the final
// state is checked only after both have ended.
TEST(RefusalTrendRing, TwoWritersOfOneScopeAlwaysLeaveAWholeRing) {
  const fs::path dir = testing::tree() / "shared-trend";
  constexpr int kWriters = 2, kRecords = 150;
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child does nothing but record and then leaves through _exit, so it never reaches the
    // parent's reading loop or the test runner's own shutdown.
    if (pid == 0) {
      // A long timestamp makes each write large enough to interleave.
      const std::string ts = "w" + std::to_string(w) + std::string(4000, 'x');
      // Both writers use the rate 0.5, so the check at the end holds whichever of them wrote the
      // surviving entries.
      for (int i = 0; i < kRecords; ++i) refusal_trend::record(dir, "team/one", ts, 0.5, w == 1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  // Every reading while the two write is the old ring or a new one, never a torn mix.
  std::size_t torn = 0, seen = 0;
  for (int i = 0; i < 2000; ++i) {
    std::error_code ec;
    // A missing file also reads as an empty ring, so the time before the first write has to be
    // skipped or it would count as torn.
    if (!fs::exists(dir / "team_one.json", ec)) continue;
    const auto ring = refusal_trend::read_ring(dir / "team_one.json");
    ++seen;
    // Every record writes at least its own entry, so an existing file that reads as empty was not
    // a whole array.
    if (ring.empty()) ++torn;
  }
  // Both writers must be finished before the checks below, or a write still under way could change
  // the ring or add a file to the directory.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(torn, 0u) << "of " << seen;
  const auto ring = refusal_trend::read_ring(dir / "team_one.json");
  // Stops the test here on a wrong size; 300 records went through, and three entries are kept.
  ASSERT_EQ(ring.size(), 3u);
  for (const auto& entry : ring) EXPECT_TRUE(entry.is_object() && entry["rate"] == 0.5);
  // No staged file is left beside the ring.
  std::size_t files = 0;
  // Counts entries of every kind, not only regular files; the cast to void marks the loop variable
  // as used.
  for (const auto& entry : fs::directory_iterator(dir)) files += 1, (void)entry;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace jiv
