#include "needs/attention_arm/arm.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "needs/attention/attention_arm.h"
#include "spawn/gate/provider_cap.h"

namespace jiv::attention_arm::pass {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using steady = std::chrono::steady_clock;

fs::path home() { return paths::AgentsHome::from_env().path(); }
fs::path journal() { return provider_cap::questions_path(home()); }
fs::path repo() { return t::tree() / "repo"; }
fs::path attention() { return *attention_dir(); }

/// The arm's tick rows, in order.
std::vector<Json> tick_rows() {
  std::vector<Json> out;
  const std::string text = event_store::journal_text(home() / "events.jsonl", {"control_plane_tick"});
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    Json row = Json::parse(text.substr(at, nl - at), nullptr, false);
    // The parse is told not to throw, so a malformed line becomes a discarded value, which is no
    // object and is passed over. Rows of other arms are left out here too.
    if (row.is_object() && row["type"] == "control_plane_tick" && row["data"]["arm"] == "attention")
      out.push_back(row["data"]);
    at = nl + 1;
  }
  return out;
}

// Rewrites the whole journal with the line added. A missing journal counts as empty, and the
// parent directory must exist before the write.
void append(const std::string& line) {
  fs::create_directories(journal().parent_path());
  std::string text = fs::exists(journal()) ? t::read_file(journal()) : "";
  t::write_file(journal(), text + line + "\n");
}

// Replaces the whole config, so a later call within a test does not add to an earlier one.
void config(const std::string& toml) { t::write_file(repo() / ".jiv" / "config.toml", toml); }

Json only_row() {
  const auto rows = tick_rows();
  EXPECT_EQ(rows.size(), 1u);
  // EXPECT does not stop the test, so an empty list has to be handled here: back() on it would be
  // undefined.
  return rows.empty() ? Json() : rows.back();
}

// Runs the real pass on the calling thread, so its rows and files are complete on return. A zero
// budget puts the shared deadline at the start of the pass.
void pass(steady::duration budget = kBudget) {
  fs::create_directories(repo());
  StageCell stage;
  run_pass(repo(), home(), stage, budget);
  // A stage still set is accepted if it is "emit"; another name left behind means the pass
  // returned in the middle of a step.
  EXPECT_FALSE(stage.get() && std::string(stage.get()->first) != "emit") << "a full pass clears its stage";
}

TEST(AttentionArm, TheGateLetsOneVisitThroughEvery30Seconds) {
  Arm arm(repo());
  int passes = 0;
  // The job runs inside maybe_tick, so no pass is in flight at the next visit and the 30 s period
  // alone can hold it back.
  const auto run_now = [](std::function<void()> job) { job(); };
  const Pass count = [&](const fs::path&, const fs::path&, StageCell&) { ++passes; };
  const auto t0 = steady::time_point(std::chrono::hours(1000));
  arm.maybe_tick(home(), t0, run_now, count);
  EXPECT_EQ(passes, 1) << "the first visit runs at once";
  arm.maybe_tick(home(), t0 + std::chrono::seconds(29), run_now, count);
  EXPECT_EQ(passes, 1);
  // The limit is inclusive: 29 s after the last run is refused, 30 s is let through.
  arm.maybe_tick(home(), t0 + std::chrono::seconds(30), run_now, count);
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(arm.in_flight());
}

TEST(AttentionArm, ALongPassIsWarnedAboutAndNeverDoubled) {
  Arm arm(repo());
  const auto t0 = steady::time_point(std::chrono::hours(1000));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  int passes = 0;
  std::thread worker;
  // Assigning to a std::thread that is still joinable ends the process, so a second spawn during
  // the pass could not go unnoticed.
  const auto on_thread = [&](std::function<void()> job) { worker = std::thread(std::move(job)); };
  const Pass slow = [&](const fs::path&, const fs::path&, StageCell& stage) {
    // Set before `started`, so the main thread finds the stage name in place when it makes its
    // later visits.
    stage.set("settle", t0);
    std::unique_lock<std::mutex> lock(mu);
    ++passes;
    started = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  arm.maybe_tick(home(), t0, on_thread, slow);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // The visit at 30 s gets through the gate but is under the 120 s limit, so it writes no row. The
  // one at 121 s writes the first row, 150 s is 29 s after that and is refused, and 151 s writes
  // the second.
  arm.maybe_tick(home(), t0 + std::chrono::seconds(30), on_thread, slow);
  EXPECT_TRUE(tick_rows().empty()) << "30 s into a pass is no overrun";
  arm.maybe_tick(home(), t0 + std::chrono::seconds(121), on_thread, slow);
  arm.maybe_tick(home(), t0 + std::chrono::seconds(150), on_thread, slow);  // the last run moved at 121 s
  arm.maybe_tick(home(), t0 + std::chrono::seconds(151), on_thread, slow);
  const auto rows = tick_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["skip_reason"], "timeout");
  EXPECT_EQ(rows[0]["detail"], "tick still in stage settle after 121s");
  EXPECT_EQ(rows[0]["acted"], 0);
  EXPECT_EQ(rows[0]["interval_s"], 30);
  EXPECT_EQ(rows[1]["detail"], "tick still in stage settle after 151s");
  {
    // Changed under the mutex so that the worker cannot miss it between testing its condition and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  // The join comes before the last checks because the worker still has to return from the job,
  // which is when the in-flight flag drops, and it makes `passes` readable without the lock.
  worker.join();
  EXPECT_EQ(passes, 1) << "no second pass while one runs";
  EXPECT_FALSE(arm.in_flight());
}

TEST(AttentionArm, DisabledAndUnreadableSourcesEndThePassEarly) {
  config("[attention]\nenabled = false\n");
  pass();
  Json row = only_row();
  EXPECT_EQ(row["skip_reason"], "disabled");
  EXPECT_EQ(row["detail"], "attention.enabled is false");
  EXPECT_FALSE(fs::exists(attention() / "items.json")) << "nothing read or written";

  config("[attention]\nenabled = \"no\"\n");
  pass();
  // The disabled pass left a row as well, so from here on the newest row is the one to look at.
  row = tick_rows().back();
  EXPECT_EQ(row["skip_reason"], "no_open_items") << "a string does not disable";
  EXPECT_TRUE(fs::exists(attention() / "items.json"));

  // The previous pass wrote its cache here. Removing the directory first makes the missing files
  // below show that this pass wrote none.
  fs::remove_all(attention());
  fs::create_directories(journal());  // a journal that cannot be read
  pass();
  row = tick_rows().back();
  EXPECT_EQ(row["skip_reason"], "source_unreadable");
  EXPECT_NE(row["detail"].get<std::string>().find(journal().filename().string()), std::string::npos) << row;
  EXPECT_FALSE(fs::exists(attention() / "items.json"));
  EXPECT_FALSE(fs::exists(attention() / "questions.json"));
}

TEST(AttentionArm, APassWithNothingToDoSaysSo) {
  // Here `attention` is an array of tables instead of the `[attention]` table. The pass still
  // runs, and its detail opens with a remark about the retired rows.
  config("[[attention]]\nx = 1\n");
  pass();
  const Json row = only_row();
  EXPECT_EQ(row["skip_reason"], "no_open_items");
  EXPECT_EQ(row["acted"], 0);
  const std::string detail = row["detail"];
  EXPECT_EQ(detail.rfind("[[attention]] md rows are retired; pages write to ", 0), 0u) << detail;
  EXPECT_EQ(detail.substr(detail.size() - 8), "; open=0");
  const Json cache = Json::parse(t::read_file(attention() / "items.json"));
  std::vector<std::string> keys;
  for (const auto& [k, _] : cache.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of", "items", "questions_dir"}));
  // The fixed words before the folder are 50 characters long, so the same folder path must stand
  // in the detail and in the cache.
  EXPECT_EQ(detail.find(cache["questions_dir"].get<std::string>()), 50u);
}

TEST(AttentionArm, AQuestionGetsItsPageAndAnIncompleteOneItsBounce) {
  t::JivStandIn jiv;
  append(R"({"ts":"2026-12-31T10:00:00Z","type":"operator_question","source":"cli","data":{"question_id":"q-1",)"
         R"("question":"Which store?","asker":"worker-a"}})");
  pass();
  Json row = only_row();
  // The pass creates a page and also mails the asker, yet acted is 1 and not 2.
  EXPECT_EQ(row["acted"], 1) << row;
  EXPECT_TRUE(row["skip_reason"].is_null());
  const Json cache = Json::parse(t::read_file(attention() / "items.json"));
  ASSERT_EQ(cache["items"].size(), 1u);
  const fs::path vault = cache["questions_dir"].get<std::string>();
  std::vector<std::string> pages;
  for (const auto& e : fs::directory_iterator(vault)) pages.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before they are indexed. The page
  // comes first because its name starts with the digits of the date.
  std::sort(pages.begin(), pages.end());
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_NE(pages[0].find("-q-1-which-store-none.md"), std::string::npos) << pages[0];
  EXPECT_EQ(pages[1], "questions.base");
  EXPECT_EQ(pages[2], "questions.md");
  EXPECT_TRUE(fs::exists(attention() / "questions.json"));
  // The question lacks its fields: its asker is told once.
  const std::string calls = t::read_file(t::tree() / "fake" / "calls.jsonl");
  EXPECT_NE(calls.find(R"(["agents","mail","send","worker-a","Question q-1 is missing: )"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"(. Re-ask with the fields (docs/architecture/attention-items.md) or clear it.","--from-name","jiv/questions"])"),
            std::string::npos);
  // This list is what carries the bounce over to the next pass; without the id in it the asker
  // would be mailed again.
  EXPECT_EQ(Json::parse(t::read_file(attention() / "bounced.json")), Json::parse(R"(["q-1"])"));
  pass();
  std::size_t mails = 0;
  const std::string again = t::read_file(t::tree() / "fake" / "calls.jsonl");
  // The call log holds the calls of both passes, so a total of one means the second pass sent
  // nothing.
  for (std::size_t at = 0; (at = again.find("\"mail\",\"send\"", at)) != std::string::npos; ++at) ++mails;
  EXPECT_EQ(mails, 1u) << "bounced once per item";
}

TEST(AttentionArm, SinkRefusalsAreNotedAndTheTokenIsNowhere) {
  const std::string token = "tok-9f3a-secret";
  t::EnvScope env("ATTN_TOKEN", token);
  // The first sink has no url and is refused. The second has one and names the token's variable,
  // so a token is in play when the row and the files are searched for it.
  config("[[attention.sinks]]\nname = \"bad\"\ntype = \"webhook\"\n"
         "[[attention.sinks]]\nname = \"down\"\nurl = \"http://127.0.0.1:9/in\"\ntype = \"webhook\"\n"
         "token_env = \"ATTN_TOKEN\"\n");
  append(R"({"ts":"2026-12-31T10:00:00Z","type":"operator_question","source":"cli","data":{"question_id":"q-1",)"
         R"("question":"Which store?"}})");
  pass();
  const Json row = only_row();
  const std::string detail = row["detail"];
  EXPECT_NE(detail.find("sinks: refused sink bad: no url"), std::string::npos) << detail;
  EXPECT_EQ(row.dump().find(token), std::string::npos);
  for (const auto& e : fs::recursive_directory_iterator(attention())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(t::read_file(e.path()).find(token), std::string::npos) << e.path();
    }
  }
}

TEST(AttentionArm, ABounceOverTheBudgetIsLeftForTheNextPass) {
  t::JivStandIn jiv;
  append(R"({"ts":"2026-12-31T10:00:00Z","type":"operator_question","source":"cli","data":{"question_id":"q-1",)"
         R"("question":"Which store?","asker":"worker-a"}})");
  // The deadline has passed by the time the bounce step looks at it, so the mail is deferred while
  // the page step goes on regardless.
  pass(std::chrono::seconds(0));
  const Json row = only_row();
  EXPECT_EQ(row["skip_reason"], "timeout");
  EXPECT_NE(row["detail"].get<std::string>().find("bounce: budget spent, 1 deferred"), std::string::npos) << row;
  // With no id recorded, the asker is not taken as told and a later pass can still send the mail.
  EXPECT_FALSE(fs::exists(attention() / "bounced.json"));
  EXPECT_GE(row["acted"].get<int>(), 1) << "the page step still acted";
}

TEST(AttentionArm, HarnessAnswersFoldIntoOnePage) {
  struct CreateIo : RealIo {
    using RealIo::RealIo;
  } io(repo());
  const fs::path vault = t::tree() / "vault";
  append(R"({"ts":"2026-12-31T10:00:00Z","type":"user_ask_answered","data":{"session_id":"s1","turn_id":"t1",)"
         R"("excerpt":"Use <b>?","answer":"yes <b>"}})");
  // This row has no turn_id, so it gives neither a page nor a key: two rows are in the journal and
  // the fold counts 1.
  append(R"({"ts":"x","type":"user_ask_answered","data":{"session_id":"s1"}})");
  EXPECT_EQ(fold_user_ask_answered(journal(), attention(), vault, io), 1u);
  EXPECT_EQ(fold_user_ask_answered(journal(), attention(), vault, io), 0u) << "folded once";
  std::vector<fs::path> done;
  for (const auto& e : fs::directory_iterator(vault / "done")) done.push_back(e.path());
  ASSERT_EQ(done.size(), 1u);
  const std::string stem = done[0].stem().string();
  // The name is "ask-" plus 16 more characters, and the page carries the same stem as its
  // question_id.
  EXPECT_EQ(stem.size(), 20u);
  EXPECT_EQ(stem.substr(0, 4), "ask-");
  // Angle brackets are escaped in the front matter and the body alike, so journal text cannot
  // bring markup into the page.
  EXPECT_EQ(t::read_file(done[0]), "---\nquestion_id: " + stem +
                                       "\nkind: answer\nstatus: answered\nanswer: yes &lt;b&gt;\nanswered_at: "
                                       "2026-12-31T10:00:00Z\nharness_session_id: s1\n---\n\n# You asked\n\nUse "
                                       "&lt;b&gt;?\n\n## Answer\n\nyes &lt;b&gt;\n");
  // A page already there: the key is still recorded, nothing counted.
  fs::remove(attention() / "answered.json");
  EXPECT_EQ(fold_user_ask_answered(journal(), attention(), vault, io), 0u);
  // The key is the session id and the turn id joined by a colon.
  EXPECT_EQ(Json::parse(t::read_file(attention() / "answered.json")), Json::parse(R"(["s1:t1"])"));
}

TEST(AttentionArm, TheBlockStateFileLoadsWholeOrEmpty) {
  const fs::path file = t::tree() / "questions.json";
  // The values are, in order: hash 7, since 100, recorded, answer "yes", no two-options notice,
  // and 2 retries.
  std::map<std::string, BlockState> state{{"q-1", {7, 100, true, "yes", false, 2}}};
  save_state(file, state);
  EXPECT_EQ(load_state(file), state);
  t::write_file(file, R"({"q-1":{"hash":1,"since":2,"recorded":false,"answer":""},"q-2":{"hash":1,"since":2,)"
                      R"("recorded":false,"answer":"","tt":false}})");
  // The entry q-2 is complete but goes with q-1: one bad entry costs the whole map.
  EXPECT_TRUE(load_state(file).empty()) << "an entry without tt empties the map";
  t::write_file(file, R"({"q-2":{"hash":1,"since":2,"recorded":false,"answer":"","tt":true}})");
  // `retries` is the one key that may be absent, and it then reads as 0.
  EXPECT_EQ(load_state(file).at("q-2").retries, 0u);
  EXPECT_TRUE(load_state(file).at("q-2").tt);
  t::write_file(file, "not json");
  EXPECT_TRUE(load_state(file).empty());
}

}  // namespace
}  // namespace jiv::attention_arm::pass
