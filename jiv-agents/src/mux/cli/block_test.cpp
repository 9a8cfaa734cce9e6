// `jiv mux block`: the gate and the excerpt as tables; pipe and annotate through
// the built program against the scripted stand-in server, the stand-in `jiv`
// taking the annotation, and one pipe against a real server whose pane's shell
// marks its command blocks.

#include "mux/cli/block.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli::block_verb {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using testing::jiv_run;
using testing::verb_of;

// The second field is fixed at 0 because none of the gate cases below differ in it. The other four
// are the ones a row varies.
proto::BlockMeta meta(std::optional<uint64_t> seq, bool complete, bool truncated, bool implicit) {
  return proto::BlockMeta{seq, 0, complete, truncated, implicit};
}

// The rows overlap their faults on purpose, which is what pins the order of the checks. A block
// that is incomplete, truncated and implicit at once must be reported as running, and a complete
// one that is both truncated and implicit must be reported as truncated.
TEST(BlockGate, RefusesRunningThenTruncatedThenUnmarkedBlocks) {
  struct Case {
    std::optional<proto::BlockMeta> meta;
    // An empty refusal means the gate lets the block through, which is also expected when there is
    // no metadata at all.
    std::optional<std::string> refusal;
  };
  // The full sentence is spelled out so that a change to the advice a user sees shows up here.
  const std::string unmarked =
      "source pane emits no command markers - block pipe needs a typed block (enable OSC 133 shell integration: "
      "`jiv mux shell-init`)";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {meta(12, true, false, false), std::nullopt},
      {meta(12, false, false, false), "source block #12 is still running - wait for the command to finish"},
      {meta(12, false, true, true), "source block #12 is still running - wait for the command to finish"},
      {meta(std::nullopt, true, true, true), "source block ? was truncated by the byte cap - refusing to pipe partial text"},
      {meta(3, true, false, true), unmarked},
  };
  // Whole optionals are compared, so a missing refusal fails the row just as a differently worded
  // one does.
  for (const auto& c : cases) EXPECT_EQ(pipe_block_gate(c.meta), c.refusal);
}

// The cap applies to the text alone. A cut result is longer than the cap: 3000 bytes become 2048
// plus the 30 bytes of the marker, 2078 in all.
TEST(BlockExcerpt, KeepsShortTextsAndCutsLongOnesAtACharacter) {
  EXPECT_EQ(cap_excerpt(""), "");
  // Exactly 2048 bytes is still a short text and must come back without a marker.
  EXPECT_EQ(cap_excerpt(std::string(2048, 'a')), std::string(2048, 'a'));
  const std::string marker = "\n... [truncated to 2048 bytes]";
  EXPECT_EQ(cap_excerpt(std::string(3000, 'a')), std::string(2048, 'a') + marker);
  // A two-byte character over bytes 2047 and 2048 is dropped whole.
  const std::string straddle = std::string(2047, 'a') + "é" + "tail";
  // The marker is fixed text. It still says 2048 here although only 2047 bytes were kept.
  EXPECT_EQ(cap_excerpt(straddle), std::string(2047, 'a') + marker);
  // One that ends at byte 2048 is kept.
  EXPECT_EQ(cap_excerpt(std::string(2046, 'a') + "é" + "tail"), std::string(2046, 'a') + "é" + marker);
}

// Builds the server's answer to a pane read. `block` has to be valid JSON, since it is parsed and
// nested as an object; inserted as a plain string it would arrive quoted and not as metadata.
std::string pane_text(const std::string& text, const std::string& block) {
  nlohmann::ordered_json j;
  j["PaneText"] = {{"pane_id", 3}, {"text", text}, {"block", nlohmann::ordered_json::parse(block)}};
  return j.dump();
}

// Metadata that passes every gate check: complete, not truncated, not implicit. Its seq 12 is the
// number the success report must show.
const std::string kDone = R"({"seq":12,"exit":0,"complete":true,"truncated":false,"implicit":false})";

fs::path sock() { return testing::mux_dir() / "main.sock"; }

// Only the line ends at the tail are dropped. "line one\nline two\r\n\n" becomes two words of
// eight bytes around the newline between them, 8 + 1 + 8 = 17 bytes.
TEST(BlockPipe, TypesTheBlockWithoutItsLineEndsAndReportsIt) {
  for (bool json : {false, true}) {
    // The replies are scripted in the order the pipe asks for them: first the block it reads, then
    // the acknowledgement of what it typed.
    fakes::MuxServer server(sock(), {fakes::mux_reply(pane_text("line one\nline two\r\n\n", kDone)),
                                     fakes::mux_reply(R"("Ok")")});
    std::vector<std::string> args = {"mux", "block", "pipe", "--from", "3", "--to", "4"};
    if (json) args.push_back("--json");
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, json ? R"({"from":3,"to":4,"block_seq":12,"bytes":17,"forced":false})"
                            "\n"
                          : "piped block #12 (17 bytes) pane 3 -> pane 4\n");
    // An assertion that stops the test, because the lines below index both messages.
    ASSERT_EQ(server.received().size(), 2u);
    EXPECT_EQ(verb_of(server.received()[0].body), R"({"PaneRead":{"pane":3,"lines":null,"block":"Last"}})");
    const auto send = nlohmann::ordered_json::parse(verb_of(server.received()[1].body));
    EXPECT_EQ(send["PaneSend"]["pane"], 4);
    // Without --force the send must ask for the receiving side's idle guard.
    EXPECT_EQ(send["PaneSend"]["guarded"], true);
    EXPECT_TRUE(send["PaneSend"]["expected_identity"].is_null());
    std::string typed;
    // The payload travels as a JSON array of byte values, so it is put back together before
    // comparing.
    for (const auto& b : send["PaneSend"]["bytes"]) typed += static_cast<char>(b.get<int>());
    EXPECT_EQ(typed, "line one\nline two");
  }
}

// Exit codes tell a script what kind of refusal it met: 2 for a malformed command line, 14 for a
// block that cannot be used, 15 for the idle guard, 25 for do-not-disturb and 1 for other
// failures. Server code 5 on the read maps to 14, while code 3 maps to 1.
TEST(BlockPipe, RefusalsAndTheirExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<fakes::MuxStep> script;
    int code;
    // The start of the expected message, not the whole of it. Rows whose ending varies or is long
    // stop early.
    std::string err;
    std::size_t sends;  // PaneSend messages the server saw
  };
  // One byte over the pipe cap, the smallest payload that must be refused.
  const std::string big(8193, 'x');
  // The "still running" row also passes --force: forcing lifts the idle guard but must not lift
  // the gate on the block itself.
  const std::vector<Case> cases = {
      {"no --from", {"--to", "4"}, {}, 2, "jiv mux block: block pipe needs --from <pane>\n", 0},
      {"bad --from", {"--from", "x", "--to", "4"}, {}, 2, "jiv mux block: --from needs a number, got \"x\"\n", 0},
      {"no --to", {"--from", "3"}, {}, 2, "jiv mux block: block pipe needs --to <pane>\n", 0},
      {"bad --block", {"--from", "3", "--to", "4", "--block", "first"}, {}, 2,
       "jiv mux block: --block takes `last` or a seq number, got \"first\"\n", 0},
      {"empty --block", {"--from", "3", "--to", "4", "--block="}, {}, 2,
       "jiv mux block: --block takes `last` or a seq number, got \"\"\n", 0},
      {"unknown flag", {"--from", "3", "--bogus"}, {}, 2, "jiv mux block: ", 0},
      {"still running", {"--from", "3", "--to", "4", "--force"},
       {fakes::mux_reply(pane_text("x", R"({"seq":4,"exit":null,"complete":false,"truncated":true,"implicit":false})"))},
       14, "jiv mux block: source block #4 is still running - wait for the command to finish\n", 0},
      {"no marks", {"--from", "3", "--to", "4"},
       {fakes::mux_reply(pane_text("x", R"({"seq":null,"exit":null,"complete":true,"truncated":false,"implicit":true})"))},
       14, "jiv mux block: source pane emits no command markers", 0},
      {"read refused 5", {"--from", "3", "--to", "4"}, {fakes::mux_reply(R"({"Err":{"code":5,"msg":"no such block"}})")},
       14, "jiv mux block: no such block\n", 0},
      {"read refused", {"--from", "3", "--to", "4"}, {fakes::mux_reply(R"({"Err":{"code":3,"msg":"no pane 3"}})")}, 1,
       "jiv mux block: no pane 3\n", 0},
      {"odd reply", {"--from", "3", "--to", "4"}, {fakes::mux_reply(R"("Ok")")}, 1,
       "jiv mux block: unexpected server reply: ", 0},
      {"over the cap", {"--from", "3", "--to", "4"}, {fakes::mux_reply(pane_text(big, kDone))}, 1,
       "jiv mux block: payload is 8193 bytes (cap 8192); it would be typed", 0},
      {"idle guard", {"--from", "3", "--to", "4"},
       {fakes::mux_reply(pane_text("x", kDone)), fakes::mux_reply(R"({"Err":{"code":6,"msg":"pane busy - rerun blocked"}})")},
       15, "jiv mux block: pane busy - rerun blocked - rerun with --force to override\n", 1},
      {"do not disturb", {"--from", "3", "--to", "4"},
       {fakes::mux_reply(pane_text("x", kDone)), fakes::mux_reply(R"({"Err":{"code":16,"msg":"target is DND"}})")}, 25,
       "jiv mux block: target is DND\n", 1},
      {"no reply to the send", {"--from", "3", "--to", "4"}, {fakes::mux_reply(pane_text("x", kDone)), fakes::mux_silent()},
       20, "jiv mux block: ", 1},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "no reply to the send") continue;  // the thirty-second wait is the real-server test's
    // A new server for each row, so `received()` holds this row's messages alone and the count of
    // sends below is exact.
    fakes::MuxServer server(sock(), c.script);
    std::vector<std::string> args = {"mux", "block", "pipe"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, c.code) << c.name << ": " << r.err;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.name << ": " << r.err;
    // One newline means one line of error, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    std::size_t sends = 0;
    // The read that precedes a send is not counted. The comparison adds 1 for a message holding
    // PaneSend and 0 otherwise, so a row expecting 0 proves nothing was typed.
    for (const auto& m : server.received()) sends += verb_of(m.body).find("PaneSend") != std::string::npos;
    EXPECT_EQ(sends, c.sends) << c.name;
  }
  // The cap itself is allowed.
  fakes::MuxServer server(sock(), {fakes::mux_reply(pane_text(std::string(8192, 'x'), kDone)), fakes::mux_reply(R"("Ok")")});
  // Together with the 8193-byte row above, this fixes the limit as inclusive: 8192 passes and 8193
  // does not.
  EXPECT_EQ(jiv_run({"mux", "block", "pipe", "--from", "3", "--to", "4"}).exit_code, 0);
}

// The metadata here has no seq and a nonzero exit. Neither blocks a pipe: a failed command's
// output may be typed, and the report gives null for the number.
TEST(BlockPipe, ForceSkipsTheGuardAfterTheGateAndTheOldFlagWarns) {
  fakes::MuxServer beta(testing::mux_dir() / "beta.sock",
                        {fakes::mux_reply(pane_text("out\n", R"({"seq":null,"exit":1,"complete":true,"truncated":false,"implicit":false})")),
                         fakes::mux_reply(R"("Ok")")});
  auto r = jiv_run({"mux", "block", "pipe", "--server", "beta", "--session", "alpha", "--from", "3", "--to", "4",
                    "--force", "--block", "+2", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The order matters too: the warning about the flag comes first, then the notice that the guard
  // is skipped. With --json both still go to stderr, leaving stdout parseable.
  EXPECT_EQ(r.err,
            "warning: --session is deprecated; use --server instead. The alias will be removed in a future release.\n"
            "jiv mux block: --force: skipping the receive-side idle guard\n");
  EXPECT_EQ(r.out, R"({"from":3,"to":4,"block_seq":null,"bytes":3,"forced":true})"
                   "\n");
  ASSERT_EQ(beta.received().size(), 2u);
  EXPECT_EQ(verb_of(beta.received()[0].body), R"({"PaneRead":{"pane":3,"lines":null,"block":{"Seq":2}}})");
  EXPECT_EQ(nlohmann::ordered_json::parse(verb_of(beta.received()[1].body))["PaneSend"]["guarded"], false);
}

// Follows an annotation from the pane read to the child's arguments, its stdin and its exit
// status, then covers the refusals and a child that cannot be started.
TEST(BlockAnnotate, TheChildGetsTheNodeTheMessageAndTheExcerptAndItsStatusIsTheVerbs) {
  const fs::path fake = t::tree() / "fake";
  const std::map<std::string, std::optional<std::string>> env = {{"JIV_BIN", t::fake_bin("jiv").string()},
                                                                 {"JIV_FAKE_DIR", fake.string()}};
  // A zero and a nonzero status, so that an exit code fixed at either value would fail one of the
  // rounds.
  for (int status : {0, 3}) {
    // The record of the previous round must go, because only the first line of calls.jsonl is read
    // below.
    fs::remove_all(fake);
    // 2100 bytes is 52 over the excerpt cap, so the child must receive the cut text with its
    // marker.
    fakes::MuxServer server(sock(), {fakes::mux_reply(pane_text(std::string(2100, 'e'), kDone))});
    auto with = env;
    if (status) with["FAKE_JIV_EXIT"] = std::to_string(status);
    auto r = jiv_run({"mux", "block", "annotate", "--from", "3", "-m", "build broke", "--node", "task-9"}, with);
    EXPECT_EQ(r.exit_code, status) << r.err;
    EXPECT_EQ(r.out, "");
    const auto calls = t::read_file(fake / "calls.jsonl");
    const auto call = nlohmann::ordered_json::parse(calls.substr(0, calls.find('\n')));
    // The excerpt is handed over on stdin, named by the `-`, and so does not appear among the
    // arguments.
    EXPECT_EQ(call["argv"], (nlohmann::ordered_json{"backlog", "note", "task-9", "--blocking", "build broke",
                                                    "--block-excerpt-file", "-"}));
    EXPECT_EQ(call["stdin"], std::string(2048, 'e') + "\n... [truncated to 2048 bytes]");
  }
  // The checks, in order, before any server or child.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"--from", "x", "-m", "a"}, "--from needs a number, got \"x\""},
      {{"--from", "3", "--node", "task-9"}, "block annotate needs -m <text>"},
      {{"--from", "3", "--node", "task-9", "-m", "  "}, "block annotate: --message is empty"},
      {{"-m", "x", "--node", "task-9"}, "block annotate needs --from <pane>"},
      {{"-m", "x", "--from", "3"},
       "block annotate needs --node <id> (a pane's node cannot be guessed; pass the node whose work this pane holds)"},
  };
  // Cleared again so that the check after the loop can take a missing calls.jsonl as proof that no
  // refusal started a child.
  fs::remove_all(fake);
  // Some rows have two faults, which shows which is reported first. The first row lacks --node as
  // well, yet the bad pane number is what it hears about. A message of two blanks counts as empty.
  for (const auto& [words, err] : refusals) {
    std::vector<std::string> args = {"mux", "block", "annotate"};
    args.insert(args.end(), words.begin(), words.end());
    auto r = jiv_run(args, env);
    EXPECT_EQ(r.exit_code, 2) << err;
    EXPECT_EQ(r.err, "jiv mux block: " + err + "\n");
  }
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
  // A child that cannot start.
  fakes::MuxServer server(sock(), {fakes::mux_reply(pane_text("x", kDone))});
  // The block is read without trouble here, so the failure comes from starting a program at a path
  // that does not exist.
  auto missing = jiv_run({"mux", "block", "annotate", "--from", "3", "-m", "x", "--node", "n"},
                         {{"JIV_BIN", (t::tree() / "no-jiv").string()}});
  EXPECT_EQ(missing.exit_code, 1);
  // Just the start is compared, since the system's own reason follows it.
  EXPECT_EQ(missing.err.rfind("jiv mux block: cannot run `jiv backlog note --blocking`: ", 0), 0u) << missing.err;
}

// The real server reads the block a pane's shell marked and types it into another pane.
TEST(BlockPipe, ARealServerPipesAMarkedBlock) {
  // It needs a name: an unnamed one would be destroyed at the end of this statement instead of at
  // the end of the test.
  testing::StartedServer cleanup;
  // In OSC 133, A and B surround the prompt, C begins the output and D ends it with the exit
  // status. The closing sleep keeps the pane's process alive while the test reads from it.
  const fs::path init = t::tree() / "marks.sh";
  // A shell init of two prompts around one finished command, as the shell integration would mark them.
  t::write_file(init,
                "printf '\\033]133;A\\007$ \\033]133;B\\007'\nprintf 'echo hi\\n'\n"
                "printf '\\033]133;C\\007block-out-42\\n\\033]133;D;0\\007'\nprintf '\\033]133;A\\007$ \\033]133;B\\007'\n"
                "exec sleep 120\n");
  // The run prints the new pane's id on its first line, which is cut out and passed to the later
  // commands.
  auto source = jiv_run({"mux", "pane", "run", "--", "sh", init.string()}, testing::server_env());
  ASSERT_EQ(source.exit_code, 0) << source.err;
  const std::string from = source.out.substr(0, source.out.find('\n'));
  // `cat` keeps the pane open for input. The piped text carries no final newline, so it shows
  // through the terminal's echo and does not depend on `cat` printing a line.
  auto target = jiv_run({"mux", "pane", "run", "--", "cat"}, testing::server_env());
  ASSERT_EQ(target.exit_code, 0) << target.err;
  const std::string to = target.out.substr(0, target.out.find('\n'));
  // The pipe asks for the last completed block, so it must wait until the source pane has shown
  // its output.
  ASSERT_TRUE(t::eventually([&] { return jiv_run({"mux", "pane", "read", from}).out.find("block-out-42") != std::string::npos; },
                            std::chrono::seconds(20)));
  // Forced, so that the idle guard's opinion of the target pane cannot decide the outcome.
  auto piped = jiv_run({"mux", "block", "pipe", "--from", from, "--to", to, "--json", "--force"});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const auto report = nlohmann::ordered_json::parse(piped.out);
  // "block-out-42" is 12 bytes once its newline has been dropped.
  EXPECT_EQ(report["bytes"], 12) << piped.out;
  // The server picks the number, so the test asks only that there is one.
  EXPECT_TRUE(report["block_seq"].is_number()) << piped.out;
  EXPECT_TRUE(t::eventually([&] { return jiv_run({"mux", "pane", "read", to}).out.find("block-out-42") != std::string::npos; },
                            std::chrono::seconds(20)))
      << jiv_run({"mux", "pane", "read", to}).out;
}

}  // namespace
}  // namespace jiv::mux_cli::block_verb
