/*
 * Feeds command texts to the guard and sorts the answers into verdicts by their wording, so the
 * tables can state an expected kind instead of a whole message. Tables for decide cover command
 * shapes and alternative shell spellings; judge is tested with payloads that are odd or encoded
 * unusually. The last two tests run the built program and check what can be seen from outside:
 * JSON on standard output, the line on standard error and the rows in a journal kept in the test's
 * own tree.
 */
#include "hooks/guards/pipe_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "hooks/lead_guard/testing/spellings.h"
#include "hooks/core/payload.h"
#include "hooks/core/testing/payload_spellings.h"
#include "journal/event_store/query.h"

namespace jiv::pipe_guard {
namespace {

enum class Want { pass, status, timeout, truncate, backlog };

// Looks for a phrase that belongs to one template. A refusal matching none of them counts as a
// pass, so a reworded message shows up as failures in the rows that expect its kind.
Want kind_of(const std::optional<std::string>& r) {
  if (!r) return Want::pass;
  if (r->find("reads `$?`") != std::string::npos) return Want::status;
  if (r->find("puts `timeout`") != std::string::npos) return Want::timeout;
  if (r->find("truncates a count-or-existence") != std::string::npos) return Want::truncate;
  if (r->find("runs bare `backlog`") != std::string::npos) return Want::backlog;
  return Want::pass;
}

// Several rows differ in one detail that flips the verdict. Pipefail set at top level passes, but
// set inside parentheses it is gone when `$?` is read. A lone `fi` keeps the pipeline's status,
// while `echo done` replaces it.
TEST(PipeGuard, RefusalsByShape) {
  // The listing rows depend on the first and last stages: `ps aux | grep jiv | head -3` is refused
  // despite the filter between them. Quoted operators are plain words, so `echo x '&&' ls | head`
  // is one pipeline starting with echo and passes, whereas the unquoted `&&` in `echo '&&' && ls |
  // head` starts a new command at ls.
  struct Case {
    const char* cmd;
    Want want;
  } cases[] = {
      {"make test | tail -3; echo rc=$?", Want::status},
      {"set -o pipefail; make test | tail -3; echo rc=$?", Want::pass},
      {"setopt PIPE_FAIL; make test | tail -3; echo rc=$?", Want::pass},
      {"set -euo pipefail\nx | tail -3\necho $?", Want::pass},
      {"(set -o pipefail; x | tail -3); echo $?", Want::status},
      {"x | tail -3\necho $?", Want::status},
      {"x | tail -3; fi; echo $?", Want::status},
      {"x | tail -3; echo done; echo $?", Want::pass},
      {"out=$(x | tail -1); echo $?", Want::status},
      {"x > out.txt; echo EXIT=$?; tail -3 out.txt", Want::pass},
      {"x | tail -3; echo ${?}", Want::status},
      {"pgrep -fl jiv-agents | head -4", Want::truncate},
      {"ls | head", Want::truncate},
      {"find . -name a | head -n 5", Want::truncate},
      {"ps aux | grep jiv | head -3", Want::truncate},
      {"grep -rl foo . | head", Want::truncate},
      {"gh pr list | tail -1", Want::truncate},
      {"git worktree list | head -1", Want::truncate},
      {"jiv backlog find x | head", Want::truncate},
      {"rg --files | head", Want::truncate},
      {"ls | head -c 100", Want::pass},
      {"ls | tail -F", Want::pass},
      {"ls | tail --follow=name", Want::pass},
      {"ls | wc -l", Want::pass},
      {"grep -c foo a | head", Want::pass},
      {"ps -ef | head", Want::pass},
      {"ls --help | head", Want::pass},
      {"set -o pipefail; pgrep x | head -1", Want::truncate},
      {"timeout 120 jiv backlog update a | tail -3", Want::timeout},
      {"set -o pipefail; timeout 120 jiv backlog update a | tail -3", Want::pass},
      {"timeout 120 jiv backlog update a > out.txt", Want::pass},
      {"backlog task create x", Want::backlog},
      {"cat a | backlog", Want::backlog},
      {"/usr/local/bin/backlog list", Want::backlog},
      {"if backlog list; then echo a; fi", Want::backlog},
      {"jiv backlog find x", Want::pass},
      {"echo backlog", Want::pass},
      {"echo 'unclosed", Want::pass},
      {"ls '|' head", Want::pass},
      {"echo x '&&' ls | head", Want::pass},
      {"echo '&&' && ls | head", Want::truncate},
  };
  // Uses EXPECT and prints the command, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(kind_of(decide(c.cmd)), c.want) << c.cmd;
}

// A command the shell reads the same however it is spelled gets one verdict.
TEST(PipeGuard, EverySpellingGetsThePlainFormsVerdict) {
  // An apostrophe in a comment must not open a quote, since text that cannot be lexed would pass.
  // `$'\x68ead'` is `head`, because 0x68 is the letter h. Here-document text counts as commands
  // when bash reads it and as data when cat does, so in the row with two documents it is the body
  // marked B that runs backlog.
  struct Case {
    std::string plain;
    Want want;
    std::vector<std::string> more;
  } cases[] = {
      {"make 2>&1 | tail -3; echo rc=$?",
       Want::status,
       {"make 2>&1 | tail -3 # it's the build\necho rc=$?", "make 2>&1 \\\n | tail -3; echo rc=$?",
        "make 2>&1 | \\\n tail -3; echo rc=$?", "make 2>&1 | tail -3; echo $'rc='$?"}},
      {"x | tail -3\necho $?", Want::status, {}},
      {"out=$(x | tail -1); echo $?", Want::status, {"out=$(x | tail -1 # can't fail\n); echo $?"}},
      {"pgrep -fl jiv-agents | head -4",
       Want::truncate,
       {"pgrep -fl jiv-agents | $'head' -4", "pgrep -fl jiv-agents | $'\\x68ead' -4",
        "cat <<EOF > /tmp/notes\nhi\nEOF\npgrep -fl jiv-agents | head -4", "bash <<< 'pgrep x | head -4'"}},
      {"timeout 120 jiv backlog update a | tail -3", Want::timeout, {"timeout 120 jiv backlog update a | tail -3 #'"}},
      {"backlog task create x",
       Want::backlog,
       {"$'backlog' task create x", "back\\\nlog task create x", "cat <<A; bash <<B\nx\nA\nbacklog list\nB"}},
      {"set -o pipefail; make | tail -3; echo rc=$?", Want::pass, {"set -o $'pipefail'; make | tail -3; echo rc=$?"}},
      {"x > out.txt; echo EXIT=$?; tail -3 out.txt", Want::pass, {"x > out.txt; echo EXIT=$? # x | tail -3"}},
  };
  // The expected verdict belongs to the group, so a spelling that gets another one is reported
  // with its own text.
  for (const auto& c : cases)
    for (const auto& s : testing::shell_spellings(c.plain, c.more)) EXPECT_EQ(kind_of(decide(s)), c.want) << s;
}

TEST(PipeGuard, MessagesNameTheCommand) {
  auto r = decide("make test | tail -3; echo rc=$?");
  // Reading an empty optional is undefined, so the test stops here if there was no refusal.
  ASSERT_TRUE(r);
  // The space before the semicolon comes from rejoining tokens: the message quotes the remembered
  // pipeline, then ` ; `, then the segment that read the status.
  EXPECT_EQ(r->substr(0, 58), "[jiv pipe guard] `make test | tail -3 ; echo rc=$?` reads ");
  // Checks the seam between the two halves of the message, which must be one blank line.
  EXPECT_NE(r->find("bug that did not exist.\n\nTo read x's own exit"), std::string::npos);
  auto t = decide("timeout 5 x | tail -1");
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("read as clean.\n\nThe Bash tool"), std::string::npos);
  auto b = decide("if backlog list; then echo a; fi");
  ASSERT_TRUE(b);
  // Only the offending segment is quoted. Its leading `if` stays, although the guard skips that
  // word to find backlog, and the text after the semicolon is left out.
  EXPECT_EQ(b->substr(0, 42), "[jiv pipe guard] `if backlog list` runs ba");
}

// Covers a null payload, another tool, a blank command and a command that is a number. The last
// row repeats the Edit row with the tool changed to Bash, which proves that the tool name made the
// difference.
TEST(PipeGuard, JudgeReadsOnlyBashCommands) {
  using Json = nlohmann::ordered_json;
  EXPECT_FALSE(judge(Json()));
  EXPECT_FALSE(judge(Json{{"tool_name", "Edit"}, {"tool_input", {{"command", "ls | head"}}}}));
  EXPECT_FALSE(judge(Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "   "}}}}));
  EXPECT_FALSE(judge(Json{{"tool_name", "Bash"}, {"tool_input", {{"command", 5}}}}));
  EXPECT_TRUE(judge(Json{{"tool_name", "Bash"}, {"tool_input", {{"command", "ls | head"}}}}));
}

// Every spelling of a call that still says it gets the plain form's verdict;
// one that cannot be read gets the verdict of no payload, a pass.
TEST(PipeGuardSpellings, OddPayloadEncodingsGetThePlainFormsVerdict) {
  using Json = nlohmann::ordered_json;
  const std::pair<const char*, Want> calls[] = {{"ls /tmp | head -3", Want::truncate},
                                                {"make test | tail -3; echo rc=$?", Want::status},
                                                {"ls -la /tmp", Want::pass}};
  for (const auto& [command, verdict] : calls) {
    Json plain = {{"tool_name", "Bash"}, {"cwd", "/w"}, {"tool_input", {{"command", command}}}};
    const auto want = judge(plain);
    // The plain form is pinned to a known verdict first; otherwise two equally wrong answers could
    // agree below.
    ASSERT_EQ(kind_of(want), verdict) << command;
    for (const auto& s : testing::spellings_of(plain)) {
      SCOPED_TRACE(s.name + ": " + s.text);
      // The fault starts empty and is filled while the payload is parsed, so it is checked after
      // tool_payload has run.
      hook::StdinPayload in{s.text, ""};
      auto got = judge(hook::tool_payload(in));
      EXPECT_EQ(kind_of(got), s.judged ? kind_of(want) : Want::pass);
      // Compares the full message as well as its kind, so an encoding that altered the command
      // text would be noticed.
      EXPECT_EQ(got, s.judged ? want : std::nullopt);
      EXPECT_EQ(in.fault.empty(), s.judged) << in.fault;
    }
  }
}

// Runs three calls against one journal: a refusal, a pass, and a refusable command with the guard
// off. The extra words on the first command line must make no difference.
TEST(PipeGuardHook, AnswersAndJournalsThroughTheProgram) {
  auto bin = testing::bin("jiv-agents").string();
  std::filesystem::path events = testing::tree() / "ev" / "events.jsonl";
  testing::RunOptions opts;
  // The journal path points into the test tree, so the row counts below cover these runs alone.
  opts.env = {{"JIV_EVENTS_PATH", events.string()}, {"JIV_GUARD_PRESET", std::nullopt}};
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"ls | head"},"cwd":")" + testing::tree().string() + "\"}";
  auto r = testing::run({bin, "hook", "pipe-guard", "extra", "words"}, opts);
  // A refusal still exits with 0; the decision travels in the JSON.
  EXPECT_EQ(r.exit_code, 0);
  auto out = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(out["decision"], "block");
  EXPECT_EQ(out["hookSpecificOutput"]["permissionDecision"], "deny");
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"ls"}})";
  r = testing::run({bin, "hook", "pipe-guard"}, opts);
  EXPECT_EQ(r.out, "{}\n");
  auto rows = event_store::query_events(events, event_store::EventQuery::of_types({"guard_decision"}));
  ASSERT_TRUE(rows);
  // Each judged call leaves one row, a pass included, in the order the calls were made.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_NE((*rows)[0].line.find(R"("guard":"pipe-guard","decision":"block","tool":"Bash")"), std::string::npos);
  EXPECT_NE((*rows)[1].line.find(R"("decision":"allow")"), std::string::npos);
  // "off" passes at once and journals nothing.
  opts.env["JIV_GUARD_PRESET"] = "off";
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"ls | head"}})";
  r = testing::run({bin, "hook", "pipe-guard"}, opts);
  EXPECT_EQ(r.out, "{}\n");
  rows = event_store::query_events(events, event_store::EventQuery::of_types({"guard_decision"}));
  ASSERT_TRUE(rows);
  // Still two rows, so the third call wrote none even though `ls | head` would have been refused.
  EXPECT_EQ(rows->size(), 2u);
}

// The first command has a status read after a pipeline, but its quote never closes, so it passes
// and standard error says why. In the second the apostrophe sits in a comment, the text lexes, and
// standard error must stay empty.
TEST(PipeGuardHook, ACommandItCannotReadPassesWithALine) {
  auto bin = testing::bin("jiv-agents").string();
  testing::RunOptions opts;
  opts.env = {{"JIV_EVENTS_PATH", (testing::tree() / "ev" / "events.jsonl").string()},
              {"JIV_GUARD_PRESET", std::nullopt}};
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"make | tail -3; echo 'rc=$?"}})";
  auto open = testing::run({bin, "hook", "pipe-guard"}, opts);
  EXPECT_EQ(open.out, "{}\n");
  EXPECT_EQ(open.err, "pipe-guard: " + std::string(lead_guard::kUnreadable) + "\n");
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"ls  # it's fine"}})";
  auto plain = testing::run({bin, "hook", "pipe-guard"}, opts);
  EXPECT_EQ(plain.out, "{}\n");
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace jiv::pipe_guard
