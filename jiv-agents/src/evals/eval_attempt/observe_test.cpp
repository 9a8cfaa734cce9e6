// The transcript readers and the observation of one attempt.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/testkit/test_env.h"
#include "evals/eval_attempt/eval_attempt.h"

namespace jiv::eval_attempt {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
Json jv(const std::string& text) { return *json_text::parse(text); }
std::string compact(const Json& v) { return json_text::compact_dumps(v, false); }

// The end of the window in most tests. File and session times are written as offsets from it, so
// they can be held directly against the reader's 300 seconds of slack.
constexpr double kEnd = 1'700'000'000.0;

// Writes a file whose modification time is `mtime` seconds since the epoch.
void write_at(const fs::path& path, const std::string& text, double mtime) {
  t::write_file(path, text);
  struct timeval tv[2];
  // The whole seconds are cut off here and the remainder becomes microseconds below: 1.5 gives 1
  // second and 500000 microseconds.
  tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(mtime);
  tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((mtime - static_cast<double>(tv[0].tv_sec)) * 1e6);
  // A failed ASSERT leaves this helper but not the test that called it, which then goes on with
  // the wrong file time.
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// The usage is spliced in as raw JSON, so a test can leave out a field or give it a bad value. The
// model is put between quotes unescaped and must need no escaping.
std::string assistant(const std::string& model, const std::string& usage) {
  return R"({"type":"assistant","message":{"model":")" + model + R"(","usage":)" + usage + "}}\n";
}

// Apart from s-old, which is simply older, the rival files are newer than s-best and fail on one
// rule apiece. If a rule were dropped, its file would win and the session id below would change.
TEST(EvalClaudeReader, ChoosesTheNewestMatchingTranscriptInTheWindow) {
  const fs::path root = t::tree() / "projects";
  const std::string cwd_line = R"({"type":"user","cwd":"/w"})" "\n";
  // The matching line comes third; usage before it counts, "<synthetic>" and a
  // record without output tokens name no usage, the last named model wins.
  write_at(root / "p1" / "s-best.jsonl",
           R"({"type":"summary"})" "\n" + assistant("m-a", R"({"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":5,"cache_creation_input_tokens":1})") +
               cwd_line + assistant("<synthetic>", R"({"input_tokens":1,"output_tokens":1})") +
               assistant("m-b", R"({"input_tokens":100})") + "\xff\xfe\n" + "{not json\n",
           kEnd + 100);
  // Matches and lies inside the window, so it loses on age alone. It is also the file the
  // start-side checks further down look for.
  write_at(root / "p1" / "s-old.jsonl", cwd_line + assistant("m-old", R"({"input_tokens":1,"output_tokens":1})"), kEnd - 50);
  // Newer than s-best and in the window, so the directory it records is what keeps it out.
  write_at(root / "p2" / "s-other.jsonl", R"({"cwd":"/elsewhere"})" "\n", kEnd + 200);
  write_at(root / "p2" / "s.two.jsonl", cwd_line, kEnd + 250);           // a dot before ".jsonl"
  // The window closes at kEnd + 300 inclusive, so this file misses it by one second.
  write_at(root / "p2" / "late.jsonl", cwd_line, kEnd + 301);            // past the window
  write_at(root / "top.jsonl", cwd_line, kEnd + 200);                   // one level only
  write_at(root / "p3" / "deep" / "x.jsonl", cwd_line, kEnd + 200);     // three levels
  // A start of 0 leaves the lower bound without effect; these files are sorted out by the upper
  // bound, name, depth and directory.
  auto o = observe_claude(root, "/w", 0, kEnd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->session_id, "s-best");
  EXPECT_EQ(o->model, "m-b");
  ASSERT_TRUE(o->usage);
  // Input is 10 + 1 and output 2 + 1, so the synthetic record's tokens count although its model
  // does not. The 100 input tokens of m-b are left out because that record has no output count.
  EXPECT_EQ(compact(*o->usage), R"({"input":11,"output":3,"cache_read":5,"cache_write":1})");
  EXPECT_EQ(o->harness, "claude");
  EXPECT_EQ(o->usage_source, "claude-transcript");

  // The window's slack holds on the start side too.
  auto only_old = observe_claude(root, "/w", kEnd - 50 + 300, kEnd - 301);
  // The start is later than the end here, which works because the two bounds are tested
  // separately. For s-old, kEnd - 50 + 300 just equals the start, while the end plus slack is kEnd
  // - 1 and shuts out s-best at kEnd + 100.
  ASSERT_TRUE(only_old);
  EXPECT_EQ(only_old->session_id, "s-old");
  // With the start one second later, s-old's time plus slack falls one second short.
  EXPECT_FALSE(observe_claude(root, "/w", kEnd - 50 + 301, kEnd - 301));
  EXPECT_FALSE(observe_claude(root, "/nobody", 0, kEnd));
  // A root that does not exist gives no observation instead of an error.
  EXPECT_FALSE(observe_claude(t::tree() / "missing", "/w", 0, kEnd));
}

// A missing output count and a negative one are both unusable, so neither record adds its 5 input
// tokens. The model is taken before the count is looked at, which is why m2 is still reported.
TEST(EvalClaudeReader, UsageWithoutOutputTokensLeavesNoUsage) {
  const fs::path root = t::tree() / "projects";
  write_at(root / "p" / "s.jsonl", R"({"cwd":"/w"})" "\n" + assistant("m", R"({"input_tokens":5})") +
                                       assistant("m2", R"({"input_tokens":5,"output_tokens":-1})"),
           kEnd);
  auto o = observe_claude(root, "/w", 0, kEnd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->model, "m2");
  EXPECT_FALSE(o->usage);
}

// An OpenCode store with the two tables the reader queries.
struct Store {
  // Owned by this object and closed in the destructor. The tests put their stores in an inner
  // block, so the writing connection is gone before the reader opens the file.
  sqlite3* db = nullptr;
  explicit Store(const fs::path& path) {
    fs::create_directories(path.parent_path());
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    exec("CREATE TABLE session (id TEXT, directory TEXT, parent_id TEXT, time_updated INTEGER);"
         "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);");
  }
  ~Store() { sqlite3_close(db); }
  void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }
  // The values are pasted into the SQL text, so they must contain no single quote. A child gets
  // the parent id 'p'; a root session gets NULL, which is what the reader's query asks for.
  void session(const std::string& id, const std::string& dir, std::int64_t updated_ms, bool child = false) {
    exec("INSERT INTO session VALUES ('" + id + "','" + dir + "'," + (child ? "'p'" : "NULL") + "," +
         std::to_string(updated_ms) + ")");
  }
  // The number serves both as the message id and as its creation time, so a higher number is a
  // later message.
  void message(const std::string& session, int at, const std::string& data) {
    exec("INSERT INTO message VALUES ('m" + std::to_string(at) + "','" + session + "'," + std::to_string(at) + ",'" +
         data + "')");
  }
};

// The session is chosen over both stores first, and then its messages are gathered from both. That
// is why messages of s-late, a session of store a, are also put into store b.
TEST(EvalOpencodeReader, TakesTheLatestSessionOverAllStoresAndMessagesFromEvery) {
  const fs::path a = t::tree() / "a.db", b = t::tree() / "b.db";
  // The store keeps milliseconds while the window is given in seconds.
  const auto ms = [](double s) { return static_cast<std::int64_t>(s * 1000); };
  {
    Store sa(a), sb(b);
    sa.session("s-early", "/w", ms(kEnd - 10));
    sa.session("s-late", "/w", ms(kEnd + 200));
    // Store a is listed first, so s-late is already chosen when this equal time is met, and an
    // equal time does not replace it.
    sb.session("s-tie", "/w", ms(kEnd + 200));               // not strictly later
    sb.session("s-out", "/w", ms(kEnd + 400));               // outside the window
    sb.session("s-child", "/w", ms(kEnd + 250), true);       // not a root session
    sb.session("s-else", "/x", ms(kEnd + 250));
    // Adds 10 input and 2 + 3 = 5 output, since reasoning tokens count as output.
    sa.message("s-late", 1, R"({"role":"assistant","providerID":"anthropic","modelID":"m1","tokens":{"input":10,"output":2,"reasoning":3,"cache":{"read":4,"write":5}}})");
    // Its large counts would show up in the totals at once if the role were not checked.
    sa.message("s-late", 2, R"({"role":"user","modelID":"ignored","tokens":{"input":1000,"output":1000}})");
    sa.message("s-late", 3, "not json");
    // Changes the model to m2, without a provider prefix, but adds nothing: the 7 input tokens
    // come without an output count.
    sb.message("s-late", 4, R"({"role":"assistant","modelID":"m2","tokens":{"input":7}})");
    // Names no model, so m2 stays. The reasoning value is not a number and counts as 0, which
    // brings the totals to 10 + 1 input and 5 + 1 output.
    sb.message("s-late", 5, R"({"role":"assistant","tokens":{"input":1,"output":1,"reasoning":"x"}})");
  }
  // The missing store comes first to show that a store that cannot be opened does not stop the
  // others from being read.
  auto o = observe_opencode({t::tree() / "missing.db", a, b}, "/w", 0, kEnd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->session_id, "s-late");
  EXPECT_EQ(o->model, "m2");
  ASSERT_TRUE(o->usage);
  EXPECT_EQ(compact(*o->usage), R"({"input":11,"output":6,"cache_read":4,"cache_write":5})");
  EXPECT_EQ(o->usage_source, "opencode-store");
  EXPECT_FALSE(observe_opencode({}, "/w", 0, kEnd));
  // The latest root session for /w is s-out at kEnd + 400; with the slack it reaches kEnd + 700,
  // one second before this start.
  EXPECT_FALSE(observe_opencode({a, b}, "/w", kEnd + 701, kEnd + 1000)) << "every candidate is before the window";
  {
    Store sc(t::tree() / "c.db");
    // A session without messages: it is still an observation, but with neither model nor usage.
    sc.session("s-bare", "/v", -5);
  }
  auto bare = observe_opencode({t::tree() / "c.db"}, "/v", 0, 0);
  ASSERT_TRUE(bare) << "a negative update time counts as 0";
  EXPECT_EQ(bare->model, std::nullopt);
  EXPECT_FALSE(bare->usage);
}

// Builds one line of the transcript, a type with its data. The data is raw JSON, so a test can
// leave out fields or give them odd types.
std::string jrec(const std::string& type, const std::string& data) {
  return R"({"type":")" + type + R"(","data":)" + data + "}\n";
}

// The choice rests on a file's first line and its time; the records are read afterwards, from the
// chosen file alone.
TEST(EvalJivaneReader, ChoosesByTheFirstLinesWorkdirAndReadsOnlyTheBest) {
  const fs::path root = t::tree() / "sessions";
  write_at(root / "proj" / "s1.jsonl",
           jrec("header", R"({"session_id":"js-1","cwd":"/w"})") +
               jrec("model_response", R"({"reported_model":"qwen"})") +
               jrec("usage", R"({"input_tokens":3,"output_tokens":4,"cache_read_tokens":1,"cache_write_tokens":2})") +
               jrec("usage", R"({"input_tokens":1,"output_tokens":"x"})") + jrec("model_response", R"({"text":"no model"})"),
           kEnd);
  // A later transcript of another workdir that mentions this one afterwards.
  write_at(root / "proj" / "s2.jsonl", jrec("header", R"({"cwd":"/other"})") + jrec("header", R"({"cwd":"/w"})"),
           kEnd + 100);
  // Newer than s1 and with the right directory, so the extension is what rules it out.
  write_at(root / "proj" / "s3.json", jrec("header", R"({"cwd":"/w"})"), kEnd + 100);
  auto o = observe_jivane(root, "/w", 0, kEnd);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->session_id, "js-1");
  EXPECT_EQ(o->model, "qwen");
  ASSERT_TRUE(o->usage);
  // Input is 3 + 1. The second record's output is a string and counts as 0, yet its input is still
  // added, unlike in the OpenCode reader, which drops such a record whole.
  EXPECT_EQ(compact(*o->usage), R"({"input":4,"output":4,"cache_read":1,"cache_write":2})");
  EXPECT_EQ(o->harness, "jivane");

  // A newer best that the record reader rejects gives nothing; the older one is not tried.
  write_at(root / "proj2" / "s4.jsonl", jrec("header", R"({"cwd":"/w"})") + jrec("mystery", "{}"), kEnd + 50);
  // At kEnd + 50 the new file beats s1 at kEnd on its matching first line, before its unknown
  // record type is met.
  EXPECT_FALSE(observe_jivane(root, "/w", 0, kEnd));
  // A transcript without usage records has none.
  const fs::path plain = t::tree() / "plain";
  write_at(plain / "p" / "s.jsonl", jrec("header", R"({"cwd":"/w"})"), kEnd);
  auto bare = observe_jivane(plain, "/w", 0, kEnd);
  ASSERT_TRUE(bare);
  // The header has no session_id, which gives an empty id while the observation itself stands.
  EXPECT_EQ(bare->session_id, "");
  EXPECT_FALSE(bare->usage);
}

// The lane is raw JSON, and the extra text must begin with a comma because it is pasted in right
// after now_epoch. std::to_string writes the time with six decimals, which is still a JSON number.
Json request(const std::string& lane, const std::string& extra = "") {
  return jv(R"({"lane":)" + lane + R"(,"now_epoch":)" + std::to_string(kEnd) + extra + "}");
}

TEST(EvalObserve, TheGateAndTheUnknownHarnessAnswerWithoutReading) {
  // A missing lane, and in the next check a lane that is a string and not an object, both give the
  // empty answer.
  EXPECT_EQ(compact(observe(jv(R"({"attempted":true})"))), "{}");
  EXPECT_EQ(compact(observe(jv(R"({"lane":"claude"})"))), "{}");
  // The part of the answer the next three checks share, up to the lane status. The comparison is
  // on text, so the order of the keys counts as well.
  const std::string defaults_head =
      R"({"requested_lane":"L","requested_harness":"codex","requested_model":"","requested_effort":"hi",)"
      R"("observed_harness":null,"observed_model":null,"observed_model_basis":null,"observed_effort":null,)"
      R"("observed_session_id":null,"substituted":false,"lane_status":)";
  // The model is a number, not a string, so it is reported as an empty requested model.
  const std::string lane = R"({"name":"L","harness":"codex","model":7,"effort":"hi"})";
  EXPECT_EQ(compact(observe(request(lane, R"(,"attempted":false,"spawned":false)"))),
            defaults_head + R"("not-applicable","lane_reason":null,"usage":null,"usage_source":null})");
  // The string "no" is not the boolean false, so the attempt does not count as skipped; spawned
  // being false then makes the lane unavailable.
  EXPECT_EQ(compact(observe(request(lane, R"(,"attempted":"no","spawned":false)"))),
            defaults_head + R"("unavailable","lane_reason":null,"usage":null,"usage_source":null})");
  // With neither flag given the harness is looked at, and codex has no reader.
  EXPECT_EQ(compact(observe(request(lane))),
            defaults_head + R"("unverified","lane_reason":"no transcript reader for harness 'codex'","usage":null,"usage_source":null})");
  EXPECT_EQ(observe(request("{}"))["lane_reason"], "no transcript reader for harness ''");
  // The roots do not exist and the store list holds a number where a path belongs. The answers
  // expected below are the plain not-found reasons, not errors.
  const std::string empty_root = R"(,"projects_root":")" + (t::tree() / "none").string() +
                                 R"(","jivane_sessions_root":")" + (t::tree() / "none").string() +
                                 R"(","opencode_dbs":[3])";
  // The jivane reason says "readable" because that reader also comes back empty when the
  // transcript it chose cannot be read as records.
  for (const auto& [harness, reason] : std::vector<std::pair<std::string, std::string>>{
           {"claude", "no claude transcript for this workdir"},
           {"opencode", "no opencode session for this workdir"},
           {"jivane", "no readable jivane transcript for this workdir"}}) {
    const Json o = observe(request(R"({"harness":")" + harness + "\"}", empty_root));
    EXPECT_EQ(o["lane_reason"], reason);
    EXPECT_EQ(o["lane_status"], "unverified");
  }
}

TEST(EvalObserve, AFoundSessionIsJudgedAgainstTheRequestedLane) {
  const fs::path root = t::tree() / "projects";
  write_at(root / "p" / "s-ok.jsonl",
           R"({"cwd":"/w"})" "\n" + assistant("claude-opus-4", R"({"input_tokens":5,"output_tokens":1})"), kEnd);
  // The empty model name is not taken as a model and there is no output count, so this session is
  // found with neither model nor usage.
  write_at(root / "q" / "s-none.jsonl", R"({"cwd":"/v"})" "\n" + assistant("", R"({"input_tokens":5})"), kEnd);
  // Pasted into the request after now_epoch, hence the leading comma. The start of 0 leaves the
  // window open towards the past.
  const std::string at = R"(,"workdir":"/w","spawned":true,"started_epoch":0,"projects_root":")" + root.string() + "\"";
  const Json ok = observe(request(R"({"name":"L","harness":"claude","model":"claude-opus-4"})", at));
  EXPECT_EQ(compact(ok), R"({"requested_lane":"L","requested_harness":"claude","requested_model":"claude-opus-4",)"
                         R"("requested_effort":"","observed_harness":"claude","observed_model":"claude-opus-4",)"
                         R"("observed_model_basis":null,"observed_effort":null,"observed_session_id":"s-ok",)"
                         R"("substituted":false,"lane_status":"ok","lane_reason":null,)"
                         R"("usage":{"input":5,"output":1,"cache_read":0,"cache_write":0},"usage_source":"claude-transcript"})");
  // The same transcript as above; the different requested model alone turns ok into substituted.
  const Json other = observe(request(R"({"harness":"claude","model":"claude-sonnet-4"})", at));
  EXPECT_EQ(other["substituted"], true);
  EXPECT_EQ(other["lane_status"], "substituted");
  EXPECT_EQ(observe(request(R"({"harness":"claude"})", at))["lane_status"], "ok") << "no requested model";

  // No model seen against a requested one is a substitution; no usage stays null.
  const std::string at_v = R"(,"workdir":"/v","projects_root":")" + root.string() + "\"";
  const Json none = observe(request(R"({"harness":"claude","model":"m"})", at_v));
  EXPECT_EQ(none["observed_model"], nullptr);
  EXPECT_EQ(none["observed_session_id"], "s-none");
  EXPECT_EQ(none["lane_status"], "substituted");
  EXPECT_EQ(none["usage"], nullptr);
  // The reader itself fills in a source for each session it finds; the answer gives null here
  // because there is no usage for it to describe.
  EXPECT_EQ(none["usage_source"], nullptr);
}

// The store yields the model as provider/model, while a request may name the bare model. The cases
// show when the two count as the same.
TEST(EvalObserve, AProviderPrefixFallsAwayOnlyWhenTheRequestNamesNone) {
  {
    Store s(t::tree() / "o.db");
    s.session("s1", "/w", static_cast<std::int64_t>(kEnd * 1000));
    s.message("s1", 1, R"({"role":"assistant","providerID":"openrouter","modelID":"qwen3-coder"})");
    Store blank(t::tree() / "blank.db");
    blank.session("s2", "/b", static_cast<std::int64_t>(kEnd * 1000));
    // Two blanks and no provider: the text passes through the reader as it stands.
    blank.message("s2", 1, R"({"role":"assistant","modelID":"  "})");
  }
  const std::string dbs = R"(,"workdir":"/w","opencode_dbs":[")" + (t::tree() / "o.db").string() + "\"]";
  // The observed model is openrouter/qwen3-coder in each case. A bare request matches the part
  // after the slash, a request with a provider must match in full, and "qwen3" shows that the
  // beginning of a name is not enough.
  struct Case {
    const char* model;
    const char* status;
  } cases[] = {{"qwen3-coder", "ok"}, {"openrouter/qwen3-coder", "ok"}, {"other/qwen3-coder", "substituted"},
               {"qwen3", "substituted"}};
  for (const auto& c : cases) {
    const Json o = observe(request(std::string(R"({"harness":"opencode","model":")") + c.model + "\"}", dbs));
    EXPECT_EQ(o["observed_model"], "openrouter/qwen3-coder");
    EXPECT_EQ(o["lane_status"], c.status) << c.model;
  }
  const Json blank = observe(request(R"({"harness":"opencode","model":"m"})",
                                     R"(,"workdir":"/b","opencode_dbs":[")" + (t::tree() / "blank.db").string() + "\"]"));
  // The blank name is reported unchanged, though it plays no part in judging the lane.
  EXPECT_EQ(blank["observed_model"], "  ");
  EXPECT_EQ(blank["lane_status"], "ok") << "a blank observed model is unknown, not a substitute";
}

}  // namespace
}  // namespace jiv::eval_attempt
