// Session truth through a running daemon: the test seeds registry rows whose
// transcripts it writes, starts the daemon, waits for its warm-up to end, and
// asks `agent.truth` with its own frames.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/time_text/time_text.h"
#include "client/rpc/client.h"
#include "daemon_support.h"
#include "registry/state/update.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using daemon_support::agents_home;
using daemon_support::events_of;
using json_text::Json;

// The clock is read at each call, so a stamp's age counts from the moment its line is built, not
// from when the daemon reads it.
std::string stamp_ago(int64_t seconds) {
  return time_text::rfc3339_seconds(time_text::Clock::now() - std::chrono::seconds(seconds));
}
// One transcript entry as a JSON line. The text is pasted in unescaped, so it must hold no quote,
// backslash or line break, and the closing newline is what lets entries be appended one after
// another.
std::string said(const std::string& text, int64_t ago) {
  return R"({"type":"assistant","timestamp":")" + stamp_ago(ago) +
         R"(","message":{"role":"assistant","model":"opus","content":")" + text + "\"}}\n";
}

// Must be constructed before start_daemon(), so that the variable is already set when the daemon
// is launched.
struct QuietStart {
  EnvScope env{"JIV_AGENTS_NO_STARTUP_RECONCILE", "1"};
};

// Appends one live row per name and harness pair. A failed ASSERT_OK returns only from this
// function: the failure is recorded, but the calling test runs on.
void seed(const std::vector<std::pair<std::string, std::string>>& rows) {
  ASSERT_OK(state::update_registry_void(agents_home() / "registry.json", [&](state::Registry& reg) {
    for (const auto& [name, harness] : rows) {
      state::RegistryEntry e;
      e.name = name;
      e.harness = harness;
      e.harness_session_id = name + "-session";
      e.cwd = tree().string();
      e.status = state::AgentStatus::Live;
      // Every other row points at the file the test writes under the same name, so "fresh" reads
      // fresh.jsonl. A gemini row keeps no path.
      if (harness != "gemini") e.transcript_path = (tree() / (name + ".jsonl")).string();
      reg.agents.push_back(e);
    }
  }));
}

// Passes the handles on unchecked, so a caller can also send a malformed value. A failed call is
// recorded as a test failure and gives null; a reply without a result gives null silently, so
// callers check for an object.
Json truth(const Json& handles) {
  protocol::Request req;
  req.id = 3;
  req.method = "agent.truth";
  req.params = Json{{"handles", handles}};
  auto r = client::call_if_running(paths::AgentsHome::from_env(), req);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !r->result) return Json(nullptr);
  return *r->result;
}

TEST(SessionTruthRpc, AnswersFromTheWarmedCursors) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  // Read before either transcript is stamped, so the time measured from here is never shorter than
  // the time since the stamp, and the upper age bound below holds however slow the daemon is.
  const auto written = std::chrono::system_clock::now();
  write_file(tree() / "fresh.jsonl", said("Shall we proceed?", 600));
  // Same text as "fresh", with only the age changed from 600 s to 10800 s, so the differing states
  // below come from age alone.
  write_file(tree() / "old.jsonl", said("Shall we proceed?", 3 * 3600));
  seed({{"fresh", "claude"}, {"old", "claude"}, {"g", "gemini"}});
  daemon_support::start_daemon();
  // Fatal on timeout, because the next line indexes the first event and needs one to exist.
  ASSERT_TRUE(daemon_support::wait_for([] { return !events_of("truth_warm_done").empty(); }, std::chrono::seconds(30)));
  const Json done = events_of("truth_warm_done")[0]["data"];
  EXPECT_EQ(done["rows"], 3);
  EXPECT_EQ(done["warmed"], 2) << "a gemini row has no transcript to warm";
  EXPECT_TRUE(done["ms"].is_number_integer());

  // Five handles with "fresh" twice and "nobody" without a row: the duplicate folds into one
  // answer, and the unknown name still gets its own, which makes four.
  Json got = truth(Json::array({"fresh", "old", "g", "nobody", "fresh"}));
  const double since_written =
      std::chrono::duration<double>(std::chrono::system_clock::now() - written).count();
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got["measured"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : got["answers"].items()) keys.push_back(k);
  // Checks order too: answers follow the first mention of each handle, where sorted keys would put
  // "g" before "old".
  EXPECT_EQ(keys, (std::vector<std::string>{"fresh", "old", "g", "nobody"}));
  const Json fresh = got["answers"]["fresh"];
  // Pins the number of fields, so adding or dropping one in an answer fails here.
  EXPECT_EQ(fresh.size(), 15u);
  EXPECT_EQ(fresh["state"], "your-move");
  // The age counts from the stamp, 600 s before the write, to the answer: whatever time the daemon took
  // in between is in it, so the bounds are what the clock read around the call, with a second of rounding.
  EXPECT_GE(fresh["last_activity_age_s"].get<double>(), 600 - 1);
  EXPECT_LE(fresh["last_activity_age_s"].get<double>(), 600 + since_written + 1);
  EXPECT_EQ(fresh["last_activity_basis"], "last-entry");
  EXPECT_EQ(fresh["observed_model"], (Json{{"kind", "observed"}, {"model", "opus"}, {"samples", 1}}));
  EXPECT_EQ(fresh["reachability"], "reachable");
  EXPECT_EQ(fresh["basis"], "transcript");
  const Json old = got["answers"]["old"];
  EXPECT_EQ(old["state"], "stalled");
  EXPECT_EQ(old["reachability"], "unknown");
  EXPECT_EQ(old["basis"], "silent");
  EXPECT_EQ(got["answers"]["g"]["reason"], "no-records");
  EXPECT_EQ(got["answers"]["g"]["observed_model"], (Json{{"kind", "not-file-backed"}}));
  EXPECT_EQ(got["answers"]["nobody"]["reason"], "not-found");
  EXPECT_EQ(got["answers"]["nobody"]["session_id"], nullptr);
  // Handles that are not an array give an empty answer set, not an error.
  EXPECT_EQ(truth("x"), (Json{{"answers", Json::object()}, {"measured", true}}));

  // The list measures every row through the same answers.
  protocol::Request list;
  list.method = "agent.list";
  list.params = Json{{"all", true}};
  auto listed = client::call_if_running(paths::AgentsHome::from_env(), list);
  ASSERT_TRUE(listed && listed->result) << (listed ? "" : listed.error().message());
  // The gemini row counts as asked and answered although it has no transcript.
  EXPECT_EQ((*listed->result)["truth_probe_asked"], 3);
  EXPECT_EQ((*listed->result)["truth_probe_answered"], 3);
  for (const auto& row : (*listed->result)["agents"]) {
    if (row["name"] == "fresh") {
      EXPECT_EQ(row["observed_model"]["model"], "opus");
    }
  }
}

TEST(SessionTruthRpc, ClientsSeeWholeMessagesWhileATranscriptGrows) {
  daemon_support::DaemonReaper reaper;
  QuietStart quiet;
  std::vector<std::pair<std::string, std::string>> rows;
  Json handles = Json::array();
  for (int i = 0; i < 50; ++i) {
    const std::string name = "a" + std::to_string(i);
    write_file(tree() / (name + ".jsonl"), said("start", 10));
    rows.emplace_back(name, "claude");
    handles.push_back(name);
  }
  seed(rows);
  daemon_support::start_daemon();
  ASSERT_TRUE(daemon_support::wait_for([] { return !events_of("truth_warm_done").empty(); }, std::chrono::seconds(30)));
  // Shared by the writer, which clears it after its last line, and the clients, which poll until
  // then.
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::ofstream out(tree() / "a0.jsonl", std::ios::app | std::ios::binary);
    for (int i = 0; i < 2000; ++i) {
      const std::string line = said("message number " + std::to_string(i) + " ends here", 1);
      // Written in two pieces, so a reader may meet half a line.
      out << line.substr(0, line.size() / 2) << std::flush << line.substr(line.size() / 2) << std::flush;
    }
    writing = false;
  });
  // Clients only count faults here; the total is judged once, after every thread has joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      // The body runs at least once, so each client asks even if the writer has already finished.
      // The continue below jumps to the loop condition, so a bad round still ends once writing
      // stops.
      do {
        Json got = truth(handles);
        if (!got.is_object() || got["measured"] != true || got["answers"].size() != 50) {
          ++bad;
          continue;
        }
        // Answers must come back in request order, a9 before a10, which sorted keys would reverse.
        int i = 0;
        for (auto& [k, v] : got["answers"].items()) {
          if (k != "a" + std::to_string(i++)) ++bad;
        }
        const Json& message = got["answers"]["a0"]["last_message"];
        // A missing or non-string message becomes empty text, which the next check counts as bad.
        const std::string text = message.is_string() ? message.get<std::string>() : "";
        // "start" is valid until the first appended line is complete. After that both the opening
        // and the closing words must be present, so a message cut in half is counted.
        if (text != "start" && !(text.starts_with("message number ") && text.ends_with(" ends here"))) ++bad;
      } while (writing);
    });
  }
  // The threads hold references to this test's locals, so all of them must be joined before it
  // returns.
  writer.join();
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace jiv::testing
