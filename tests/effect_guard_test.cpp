// The effect guard through the real `jiv-agents hook effect-guard`: payloads
// on stdin, a temporary state root and events journal, the real store.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_store/journal_text.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Runs the built program as a hook process and checks its printed answer, the approvals database
// and the journal. env() points the child at a state root and journal under tree(), so a test can
// read back what the process stored. hook() makes one call; the concurrent test builds its own
// shell run but reuses env(), so its sixteen processes share one store.
struct Guard : ::testing::Test {
  fs::path state = tree() / "state";
  fs::path events = tree() / "ev" / "events.jsonl";
  fs::path work = tree() / "work";
  // Only the child's working directory is made here; the state root and the journal's folder are
  // left for the program to create.
  void SetUp() override { fs::create_directories(work); }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"JIV_STATE_DIR", state.string()}, {"JIV_EVENTS_PATH", events.string()}};
  }
  ProcResult hook(const Json& payload) const {
    RunOptions o;
    o.input = payload.dump();
    o.env = env();
    o.cwd = work;
    o.timeout_ms = 120000;  // a hang guard only
    return run({bin("jiv-agents").string(), "hook", "effect-guard"}, o);
  }
};

// The tool use id is fixed, so two payloads for one session are identical.
Json mail(const std::string& session) {
  return Json{{"tool_name", "Bash"},
              {"session_id", session},
              {"tool_use_id", "toolu_1"},
              {"cwd", (tree() / "work").string()},
              {"tool_input", {{"command", "gws gmail send --to ops-team"}}}};
}

TEST_F(Guard, AnAllowedCallPrintsTheEmptyAnswerAndEveryAnswerIsJournaled) {
  auto allowed = hook(Json{{"tool_name", "Read"}, {"cwd", work.string()}, {"tool_input", {{"file_path", "a"}}}});
  EXPECT_EQ(allowed.exit_code, 0);
  EXPECT_EQ(allowed.out, "{}\n");
  // Must come before the mail call below, which files a request in this store.
  EXPECT_FALSE(fs::exists(state / "db" / "approvals.db")) << "no effect, no store";
  auto refused = hook(mail("ses_A"));
  // A refusal also exits 0; it is carried by the JSON on standard output.
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_TRUE(Json::parse(refused.out).is_object()) << refused.out;
  EXPECT_NE(refused.out.find("needs approval (effect class external.communication, request "), std::string::npos)
      << refused.out;
  const std::string journal = event_store::journal_text(events, {"guard_decision"});
  EXPECT_NE(journal.find(R"("guard":"effect-guard")"), std::string::npos) << journal;
  EXPECT_NE(journal.find("block"), std::string::npos) << journal;
}

TEST_F(Guard, SixteenProcessesFilingOneCallGiveOneRequestAndOneEvent) {
  const fs::path payload = tree() / "payload.json";
  write_file(payload, mail("ses_Many").dump());
  const fs::path outs = tree() / "outs";
  fs::create_directories(outs);
  RunOptions o;
  o.env = env();
  o.cwd = work;
  o.timeout_ms = 240000;  // a hang guard only
  // The shell takes the program as $0, the payload file as $1 and the output folder as $2. A bare
  // wait returns 0 whatever the children returned, so the answer files have to show how each one
  // fared.
  auto r = run({"/bin/sh", "-c",
                "for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do \"$0\" hook effect-guard < \"$1\" > \"$2/$i\" & "
                "done; wait",
                bin("jiv-agents").string(), payload.string(), outs.string()},
               o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Equal texts collapse in the set, and the text includes the request, so one element means one
  // shared request.
  std::set<std::string> answers;
  for (int i = 1; i <= 16; ++i) answers.insert(read_file(outs / std::to_string(i)));
  ASSERT_EQ(answers.size(), 1u) << "every process names the same request";
  EXPECT_NE(answers.begin()->find("needs approval"), std::string::npos) << *answers.begin();
  auto sql = run({"/usr/bin/sqlite3", (state / "db" / "approvals.db").string(), "SELECT count(*) FROM requests"});
  ASSERT_EQ(sql.exit_code, 0) << sql.err;
  EXPECT_EQ(sql.out, "1\n");
  const std::string requested = event_store::journal_text(events, {"approval_requested"});
  std::size_t n = 0;
  // The quotes in the needle keep longer names from matching.
  for (std::size_t at = requested.find("\"approval_requested\""); at != std::string::npos;
       at = requested.find("\"approval_requested\"", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << requested;
}

}  // namespace
}  // namespace jiv::testing
