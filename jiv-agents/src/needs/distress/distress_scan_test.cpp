// The scan as a program runs it: the distress-scan verb and the stop hook, with
// the stand-in jiv taking the parent pushes.
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "journal/event_rows/event_rows.h"
#include "needs/distress/help_router.h"

namespace jiv::distress_scan {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::ProcResult;
using jiv::testing::read_file;
using jiv::testing::tree;
using jiv::testing::write_file;

// dump() writes a JSON value without line breaks and escapes those inside strings, so a text such
// as "RESULT: BLOCKED\nREASON: need creds" still fills exactly one transcript line.
std::string line(const Json& j) { return j.dump() + "\n"; }

// A read that gives no value becomes an empty list. A check for no rows therefore cannot tell an
// empty journal from an unreadable one, while a check for an exact count above zero fails on both.
std::vector<event_rows::Json> rows_of(const fs::path& journal, const std::string& type) {
  return event_rows::read_events_types(journal, {type}).value_or(std::vector<event_rows::Json>{});
}

std::vector<event_rows::Json> blocked_rows(const fs::path& journal) { return rows_of(journal, "blocked"); }

// The rows of a type in every space journal under `spaces`.
std::vector<event_rows::Json> space_rows(const fs::path& spaces, const std::string& type) {
  // A store is found by its events.db file, but the reader is handed the events.jsonl path beside
  // it, the name a journal goes by in these tests. Rows of different stores come in whatever order
  // the directory walk yields, so callers here check the count before they index.
  std::vector<event_rows::Json> out;
  for (const auto& store : fs::recursive_directory_iterator(spaces))
    if (store.path().filename() == "events.db")
      for (auto& row : rows_of(store.path().parent_path() / "events.jsonl", type)) out.push_back(row);
  return out;
}

std::vector<Json> calls_of(const fs::path& fake) {
  std::vector<Json> out;
  std::string text = fs::exists(fake / "calls.jsonl") ? read_file(fake / "calls.jsonl") : "";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    out.push_back(Json::parse(text.substr(at, nl - at)));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// Keeps the argument lists of the parent pushes and drops other calls, such as the inbox question.
// The lists start after the program name, so in "doctor event push-parent --type blocked --run r1
// --reason ..." the run id is at index 6, which the race test relies on.
std::vector<std::vector<std::string>> pushes(const fs::path& fake) {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : calls_of(fake)) {
    auto argv = c["argv"].get<std::vector<std::string>>();
    if (argv.size() >= 3 && argv[0] == "doctor" && argv[1] == "event" && argv[2] == "push-parent")
      out.push_back(argv);
  }
  return out;
}

// Each test works in a directory named after itself, so journals, call logs and transcripts of one
// test do not show up in another. The environment is kept in a map and handed to the child
// processes instead of being set in this one.
struct Scan : ::testing::Test {
  fs::path base = tree() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  fs::path repo = base / "repo", fake = base / "fake", transcript = base / "t.jsonl";
  fs::path ev = base / "ev.jsonl", gev = base / "gev.jsonl";
  std::map<std::string, std::optional<std::string>> env;

  void SetUp() override {
    const fs::path jiv = jiv::testing::fake_bin("jiv");
    const char* path = std::getenv("PATH");
    env = {{"JIV_LOOPCHECK_JIV_BIN", jiv.string()},
           {"JIV_BIN", jiv.string()},
           {"PATH", jiv.parent_path().string() + ":" + (path ? path : "/usr/bin:/bin")},
           {"JIV_FAKE_DIR", fake.string()},
           {"JIV_STATE_DIR", (base / "state").string()},
           {"JIV_AGENTS_HOME", (base / "agents").string()},
           {"JIV_SPACES_DIR", (base / "spaces").string()},
           {"HOME", (base / "home").string()},
           {"JIV_EVENTS_PATH", std::nullopt},
           {"JIV_LOOPCHECK_NO_NOTIFY", "1"},
           {"CLAUDECODE", "1"}};
    // The repository must exist before a scan uses it as its working directory. The ASSERT is
    // fatal in SetUp, so the test body does not run when git init fails.
    for (const auto& d : {repo, fake, base / "home"}) fs::create_directories(d);
    auto git = jiv::testing::run({"/usr/bin/env", "git", "init", "-q", repo.string()});
    ASSERT_EQ(git.exit_code, 0) << git.err;
  }

  // Takes the arguments by value because the program and verb are put in front of them. It only
  // reads the fixture, which lets the race test call it from several threads at once.
  ProcResult scan(std::vector<std::string> args) const {
    args.insert(args.begin(), {jiv::testing::bin("jiv-agents").string(), "distress-scan"});
    jiv::testing::RunOptions o;
    o.env = env;
    o.cwd = repo;
    return jiv::testing::run(args, o);
  }

  // Names both journals explicitly, so a test finds the rows in ev and gev and not in a default
  // place.
  std::vector<std::string> standard(const std::string& run) const {
    return {"--transcript", transcript.string(), "--run", run, "--events", ev.string(), "--global-events",
            gev.string(), "--cwd", repo.string()};
  }
};

// The assistant entry has the id a1 and neither entry has a turn id, so a1 is the turn key that
// the rows of this transcript must carry.
const std::string kHelpTurn =
    line(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "fix the build"}}}}) +
    line(Json{{"type", "assistant"},
              {"uuid", "a1"},
              {"message",
               {{"role", "assistant"},
                {"content", R"(I cannot go on. <help reason="tests red" class="ci-red" evidence="ci run 7">)"}}}});

TEST_F(Scan, AHelpTagIsJournaledInBothStoresPushedOnceAndNotAgain) {
  write_file(transcript, kHelpTurn);
  auto r = scan(standard("r1"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "distress: emitted tests red\n");
  for (const auto& journal : {ev, gev}) {
    SCOPED_TRACE(journal.string());
    auto rows = blocked_rows(journal);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["v"], 1);
    EXPECT_EQ(rows[0]["run"], "r1");
    // The comparison is on the dumped text, so it fixes the order of the fields as well as their
    // values. The rung is 0 because the run has no earlier row of this class.
    EXPECT_EQ(rows[0]["data"].dump(),
              R"({"reason":"tests red","kind":"help","class":"ci-red","turn":"a1","rung":0,"evidence":"ci run 7"})");
  }
  // Comparing the whole list proves there was exactly one push. No --node was given to the scan,
  // so the push has no node option either.
  EXPECT_EQ(pushes(fake), (std::vector<std::vector<std::string>>{
                              {"doctor", "event", "push-parent", "--type", "blocked", "--run", "r1", "--reason",
                               "tests red"}}));

  // Same run, class and turn as before. The repeat still exits 0, but it reports nothing, stores
  // nothing and pushes nothing.
  auto again = scan(standard("r1"));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "distress: none\n");
  EXPECT_EQ(blocked_rows(ev).size(), 1u);
  EXPECT_EQ(pushes(fake).size(), 1u);
}

// Stops of one turn that scan at the same moment all pass the look for an
// earlier row; the row's key lets only one of them store, push and route it.
TEST_F(Scan, ScansOfOneTurnAtOnceEmitOneRowAndOnePush) {
  write_file(transcript, kHelpTurn);
  constexpr int kScans = 4;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The transcript and journals stay the same over the rounds, so a fresh run id is what makes
    // each round a first call for help again.
    const std::string run = "race-" + std::to_string(round);
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves. The lambda copies i because the loop goes on changing it.
    std::vector<ProcResult> results(kScans);
    std::vector<std::thread> scans;
    for (int i = 0; i < kScans; ++i) scans.emplace_back([&, i] { results[i] = scan(standard(run)); });
    for (auto& t : scans) t.join();
    int emitted = 0;
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      // A scan that lost the race must end as a plain duplicate, without reporting a failed write.
      EXPECT_EQ(r.err.find("blocked write"), std::string::npos) << r.err;
      emitted += r.out == "distress: emitted tests red\n";
    }
    EXPECT_EQ(emitted, 1);
    std::size_t rows_of_run = 0;
    // Counted by run, since the journal still holds the rows of earlier rounds.
    for (const auto& row : blocked_rows(ev)) rows_of_run += row["run"] == run;
    EXPECT_EQ(rows_of_run, 1u);
    std::size_t pushes_of_run = 0;
    for (const auto& p : pushes(fake)) pushes_of_run += p[6] == run;
    EXPECT_EQ(pushes_of_run, 1u);
  }
  // The losers' rows are the winner's, seen again: none is recorded as lost.
  for (const auto& entry : fs::recursive_directory_iterator(base))
    EXPECT_FALSE(entry.path().string().ends_with(".lost.jsonl")) << entry.path();

}

TEST_F(Scan, ABlockedReturnWithoutIdsIsKeyedByItsText) {
  // These entries carry role and content at the top level, without a message object, and no ids,
  // which leaves the text as the only source for the turn key.
  write_file(transcript, line(Json{{"role", "user"}, {"content", "go"}}) +
                             line(Json{{"role", "assistant"}, {"content", "RESULT: BLOCKED\nREASON: need creds"}}));
  auto r = scan(standard("r2"));
  EXPECT_EQ(r.out, "distress: emitted need creds\n") << r.err;
  auto rows = blocked_rows(ev);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"].dump(),
            R"({"reason":"need creds","kind":"result_blocked","class":"unclassified","turn":"hash-6922ec84510f4285","rung":0})");
  EXPECT_EQ(pushes(fake).size(), 1u);

  // Nobody but the user can clear a distress without a class: a question is
  // filed for the user and the route is journaled as a question page.
  std::size_t asks = 0;
  // The whole argument list is compared, so the class, reason, run and rung in the question text
  // are all checked, and so is the action offered to the user.
  for (const auto& c : calls_of(fake))
    asks += c["argv"] == Json::array({"inbox", "outstanding", "ask",
                                      "help-router [unclassified]: need creds | from run r2 at ladder rung 0",
                                      "--ask", help_router::unblock_action("r2")});
  EXPECT_EQ(asks, 1u) << read_file(fake / "calls.jsonl");
  auto routes = space_rows(base / "spaces", "help_route");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["run"], "r2");
  EXPECT_EQ(routes[0]["data"]["route"], "question-page");
}

TEST_F(Scan, BadInputWritesNothing) {
  write_file(transcript, kHelpTurn);
  // An empty regular file; further down it stands where a journal's directory would have to be, so
  // that the write fails.
  write_file(base / "plain", "");
  fs::create_directories(base / "dir.jsonl");
  // The file holds a help tag but no JSON entry. A scan that searched the raw bytes would find the
  // tag; reading by entries finds no turn.
  write_file(base / "not-lines.jsonl", "<help reason=\"r\">\n");

  auto usage = scan({"--run", "r1", "-h"});
  EXPECT_EQ(usage.exit_code, 0);
  // rfind with position 0 matches only at the start, so this checks that the output begins with
  // the usage line.
  EXPECT_EQ(usage.out.rfind("usage: jiv-agents distress-scan --transcript <path> --run <id> [--node <id>]\n", 0), 0u)
      << usage.out;
  EXPECT_NE(usage.out.find("'distress: none' otherwise (no tag, no --run, or a transcript that does not\nexist).\n"),
            std::string::npos)
      << usage.out;

  // The first two transcripts do hold a help tag, so the lack of a run id alone must stop the
  // scan. They also cover both spellings, a separate value and --name=value.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"no run", {"--transcript", transcript.string(), "--events", ev.string(), "--global-events", gev.string()}},
      {"run given last without a value", {"--transcript=" + transcript.string(), "--events=" + ev.string(), "--run"}},
      {"missing transcript", {"--transcript", (base / "none.jsonl").string(), "--run", "r1", "--events", ev.string()}},
      {"transcript is a directory", {"--transcript", (base / "dir.jsonl").string(), "--run", "r1", "--events",
                                     ev.string()}},
      {"transcript is not json lines",
       {"--transcript", (base / "not-lines.jsonl").string(), "--run", "r1", "--events", ev.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scan(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "distress: none\n");
    EXPECT_EQ(r.err, "");
  }
  // Must come before the failing write below, which is a separate case with a journal path of its
  // own.
  EXPECT_FALSE(fs::exists(ev));

  // A directory cannot be made below a regular file, so the project journal fails. The global
  // journal is writable, yet it must stay empty and no push may go out: the first failed write
  // ends the emission.
  const fs::path under_file = base / "plain" / "ev.jsonl";
  auto r = scan({"--transcript", transcript.string(), "--run", "r1", "--events", under_file.string(),
                 "--global-events", gev.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "distress: none\n");
  EXPECT_NE(r.err.find("loop-check: blocked write to " + under_file.string() + " failed (non-fatal): "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(blocked_rows(gev).empty());
  EXPECT_TRUE(pushes(fake).empty());
}

TEST_F(Scan, TheStopHookScansTheStoppingTurnOnceAndBlocksOnceWithTheRemedy) {
  // The hook owns a stop only when the transcript is the manifest's session's.
  transcript = base / "S1.jsonl";
  // The front matter ties session S1 to the run id run-s1. The hook gets no run argument, so the
  // rows can take their run only from here.
  write_file(repo / ".jiv" / "target-state.md", "---\nharness_session_id: S1\njiv_id: run-s1\n---\n# Target\n");
  jiv::testing::RunOptions o;
  o.env = env;
  o.cwd = repo;
  // The hook reads its event from standard input. The lambda shares o by reference and replaces
  // the input on each call, while environment and directory stay the same.
  auto hook = [&](const std::string& last) {
    o.input = Json{{"session_id", "S1"},
                   {"transcript_path", transcript.string()},
                   {"cwd", repo.string()},
                   {"hook_event_name", "Stop"},
                   {"last_assistant_message", last}}
                  .dump();
    return jiv::testing::run({jiv::testing::bin("jiv-agents").string(), "hook", "stop"}, o);
  };
  // The same stop without a call for help gives the answer the hook keeps once
  // the call was answered.
  write_file(transcript, line(Json{{"message", {{"role", "user"}, {"content", "go"}}}}) +
                             line(Json{{"uuid", "a0"}, {"message", {{"role", "assistant"}, {"content", "working"}}}}));
  auto plain = hook("working");
  EXPECT_TRUE(pushes(fake).empty());

  // Red CI has a remedy the session applies itself: the stop is held on it.
  write_file(transcript, kHelpTurn);
  auto first = hook(R"(I cannot go on. <help reason="tests red" class="ci-red" evidence="ci run 7">)");
  EXPECT_EQ(first.exit_code, 0);
  // With exceptions off, bad output parses to a discarded value, so the ASSERT below can fail with
  // the hook's output shown.
  auto block = Json::parse(first.out, nullptr, false);
  ASSERT_TRUE(block.is_object()) << first.out;
  EXPECT_EQ(block["decision"], "block");
  EXPECT_EQ(block["reason"], "run /jiv:fix");
  // The same turn again was answered already: the stop goes on as a plain one.
  auto again = hook(R"(I cannot go on. <help reason="tests red" class="ci-red" evidence="ci run 7">)");
  // Compared with the earlier plain stop instead of a fixed text, so the check holds whatever
  // answer the hook gives to a stop without a call for help.
  EXPECT_EQ(again.exit_code, plain.exit_code);
  EXPECT_EQ(again.out, plain.out);

  auto rows = space_rows(base / "spaces", "blocked");
  ASSERT_EQ(rows.size(), 1u) << first.err;
  EXPECT_EQ(rows[0]["run"], "run-s1");
  EXPECT_EQ(rows[0]["data"]["turn"], "a1");
  EXPECT_EQ(rows[0]["data"]["class"], "ci-red");
  // The run's own state root holds the global journal; the user's home is left alone.
  EXPECT_EQ(blocked_rows(base / "state" / "events.jsonl").size(), 1u);
  EXPECT_TRUE(blocked_rows(base / "home" / ".jiv" / "events.jsonl").empty());
  auto p = pushes(fake);
  // Three stops were run, and only the first one with the tag may have pushed.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (std::vector<std::string>{"doctor", "event", "push-parent", "--type", "blocked", "--run", "run-s1",
                                             "--reason", "tests red"}));
}

}  // namespace
}  // namespace jiv::distress_scan
