// `jiv mux command` end to end: the built jiv against a real mux server whose
// pane runs a stand-in harness, and against the real `jiv-agents loop command`
// speaking to the Codex app-server stand-in.

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "registry/row/registry_doc.h"
#include "loops/lead_goal/testing/goal_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Json = nlohmann::ordered_json;
using mux_cli::testing::jiv_run;

// The screen read drops trailing blanks, so the composer line ends in a mark of its own.
const std::string kComposer = "^\\[> \\]$";

// A stand-in harness: an empty composer line, and a changed status line after
// "/compact" unless it is the one that never answers. Every line it reads is logged.
fs::path stand_in(const std::string& name, bool answers) {
  // Each name gets its own directory, so the typed log of one harness never mixes with that of
  // another.
  const fs::path dir = t::tree() / name;
  const fs::path script = dir / "claude";
  // `IFS=` and `-r` keep leading blanks and backslashes of the line as typed. The line is logged
  // before the reply is printed, so once the reply is on the screen the log already holds the
  // command. The reply needs an exact "/compact".
  t::write_file(script, "#!/bin/sh\necho 'status: ready'\necho '[> ]'\nwhile IFS= read -r line; do\n  echo \"$line\" >> '" +
                            (dir / "typed.log").string() + "'\n" +
                            (answers ? "  [ \"$line\" = /compact ] && echo 'compacted: context 12% used'\n" : "") +
                            "done\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// The lines the named harness has read so far, oldest first. A harness that was sent nothing has
// never created its log, and the do-not-disturb case relies on that reading as an empty list.
std::vector<std::string> typed(const std::string& name) {
  std::vector<std::string> out;
  std::istringstream in(t::read_file(t::tree() / name / "typed.log"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Starts the script in a new pane and takes the first line of standard output as the pane id,
// without its newline. The id is later pasted into registry rows and passed to `pane read`.
std::string start_pane(const fs::path& script) {
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", script.string()}, mux_cli::testing::server_env());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, run.out.find('\n'));
}

// Polls the pane for up to 20 seconds, because `pane run` can return before the shell has printed
// anything. It gives false on timeout, so callers assert on it.
bool wait_for_screen(const std::string& pane, const std::string& text) {
  return t::eventually([&] { return jiv_run({"mux", "pane", "read", pane}).out.find(text) != std::string::npos; },
                       std::chrono::seconds(20));
}

// Replaces the registry with the given rows, which are JSON objects already joined by commas. Rows
// of an earlier call are not kept, so a test passes all its rows at once.
void registry(const std::string& agents) {
  // A whole document, since the agent side's own reader plans the views from it.
  t::write_file(mux_cli::testing::agents_home() / "registry.json",
                "{\"schema_version\":" + std::to_string(state::kRegistrySchemaVersion) + ",\"agents\":[" + agents + "]}");
}

// A registry row for an agent living in a pane. `pane` is inserted without quotes, so it must be
// text that reads as a JSON number, and `extra` must begin with its own comma because it follows
// the last field inside the row.
std::string pane_row(const std::string& name, const std::string& id, const std::string& pane,
                     const std::string& extra = "") {
  return R"({"name":")" + name + R"(","jiv_id":")" + id + R"(","harness":"claude","cwd":"/tmp",)" +
         R"("mux":{"session":"main","pane_id":)" + pane +
         R"(},"inside_leg":{"state":"done","seq":1,"received_at":"2026-01-01T00:00:00Z"})" + extra + "}";
}

// Parsing runs without exceptions, so output that is not JSON is reported as a failed expectation
// together with both streams.
Json receipt_of(const t::ProcResult& r) {
  auto j = Json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  return j;
}

// A complete screen-proof command. The text sits at index 4, which a caller below overwrites to
// make a different action, so the order of the leading words matters. Tests that expect no screen
// change pass a short timeout instead of waiting out the default 20 seconds.
std::vector<std::string> screen_command(const std::string& selector, const std::string& id,
                                        const std::string& timeout = "20") {
  return {"mux", "command", selector, "--text", "/compact", "--proof", "screen", "--expect", "compacted: context",
          "--empty-composer", kComposer, "--request-id", id, "--timeout-seconds", timeout};
}

TEST(MuxCommand, ThePanePathTypesOnceProvesTheScreenAndReplaysItsReceipt) {
  mux_cli::testing::StartedServer cleanup;
  // Three harnesses cover the three outcomes: one that answers, one that stays silent and one
  // whose row refuses typing. Each must show its ready line before a command is sent, or the
  // command could meet a screen without a composer.
  const std::string pane = start_pane(stand_in("answers", true));
  ASSERT_TRUE(wait_for_screen(pane, "status: ready"));
  const std::string quiet = start_pane(stand_in("silent", false));
  ASSERT_TRUE(wait_for_screen(quiet, "status: ready"));
  const std::string dnd_pane = start_pane(stand_in("held", true));
  ASSERT_TRUE(wait_for_screen(dnd_pane, "status: ready"));
  // The registry can be written only now, since the rows need the pane ids that the server handed
  // out above.
  registry(pane_row("worker", "ses_w", pane) + "," + pane_row("quiet", "ses_q", quiet) + "," +
           pane_row("held", "ses_h", dnd_pane, R"(,"delivery_policy":"bus-only")") + "," +
           // A live process carries the viewed row, so the plan its view is opened by attaches to it.
           R"({"name":"viewed","jiv_id":"ses_v","harness":"claude","cwd":"/tmp","short_id":"a1b2c3d4",)"
           R"("harness_session_id":"a1b2c3d4-0000-4000-8000-000000000000","status":"idle","pid":)" +
           std::to_string(::getpid()) + "}");

  // The first use of "req-1", and the only run under that id that may type.
  auto first = jiv_run(screen_command("worker", "req-1"));
  ASSERT_EQ(first.exit_code, 0) << first.err << first.out << jiv_run({"mux", "pane", "read", pane}).out;
  Json r = receipt_of(first);
  EXPECT_EQ(r["status"], "verified");
  EXPECT_EQ(r["transport"], "pane");
  EXPECT_EQ(r["session_id"], "ses_w");
  EXPECT_EQ(r["expected_identity"], "ses_w");
  EXPECT_EQ(r["detail"], "identity-pinned pane postcondition observed");
  // Digests are 64 characters long, and the two must differ because the reply has added a line to
  // the screen between the two reads.
  EXPECT_EQ(r["before_digest"].get<std::string>().size(), 64u);
  EXPECT_NE(r["before_digest"], r["after_digest"]);
  // The log proves the single submission independently of what the receipt claims.
  EXPECT_EQ(typed("answers"), std::vector<std::string>{"/compact"});
  // The receipt on disk is the one printed, owner-only.
  const fs::path file = mux_cli::testing::mux_dir() / "command-receipts" / "req-1.json";
  // An ordered JSON object compares its keys in order as well, so the stored and printed receipts
  // must agree in layout too.
  EXPECT_EQ(Json::parse(t::read_file(file)), r);
  // Masking with all permission bits and testing for equality makes any group, other or execute
  // bit fail, not just a missing owner bit.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A retry replays the stored receipt and types nothing; another action under the id is refused.
  auto again = jiv_run(screen_command("worker", "req-1"));
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(receipt_of(again), r);
  auto other = screen_command("worker", "req-1");
  // Only the text changes while the id stays "req-1". Answering with the stored receipt here would
  // report success for a command that was never sent.
  other[4] = "/compact now";
  auto clash = jiv_run(other);
  EXPECT_EQ(clash.exit_code, 1);
  EXPECT_EQ(clash.err, "jiv mux command: request id \"req-1\" already belongs to a different action\n");
  EXPECT_EQ(typed("answers"), std::vector<std::string>{"/compact"});

  // A run that died between its reservation and its commit left "unknown": a retry replays it, typing nothing.
  Json reservation = r;
  // The reservation is copied from a real receipt of the same command, so its action still matches
  // the retry. If it did not, the run would stop at the "different action" refusal and never reach
  // the replay.
  reservation["request_id"] = "req-5";
  reservation["status"] = "unknown";
  reservation["detail"] = "request reserved before submission; a retry must not submit it again";
  // Both digests are blank, as at a reservation made before any screen was read.
  reservation["before_digest"] = reservation["after_digest"] = "";
  t::write_file(mux_cli::testing::mux_dir() / "command-receipts" / "req-5.json", reservation.dump(2));
  auto crashed = jiv_run(screen_command("worker", "req-5"));
  // Exit 20 stands for an unknown result, apart from the plain failure code 1: the command may or
  // may not have reached the pane.
  EXPECT_EQ(crashed.exit_code, 20) << crashed.err;
  EXPECT_EQ(receipt_of(crashed)["detail"], "request reserved before submission; a retry must not submit it again");
  EXPECT_EQ(typed("answers"), std::vector<std::string>{"/compact"});

  // A screen that never changes leaves "unknown", exit 20, and so does its replay.
  auto silent = jiv_run(screen_command("quiet", "req-2", "1"));
  EXPECT_EQ(silent.exit_code, 20) << silent.err;
  // The "1s" in the detail comes from the timeout passed above.
  EXPECT_EQ(receipt_of(silent)["detail"], "screen postcondition not observed within 1s");
  // The text did reach this harness, though the result is unknown. That is why the replay below
  // may not type: a second submission would run the command twice.
  EXPECT_EQ(typed("silent"), std::vector<std::string>{"/compact"});
  EXPECT_EQ(jiv_run(screen_command("quiet", "req-2", "1")).exit_code, 20);
  EXPECT_EQ(typed("silent"), std::vector<std::string>{"/compact"});

  // A row held by do-not-disturb is refused with its screen read twice, unchanged.
  auto held = jiv_run(screen_command("held", "req-3"));
  // The `delivery_policy` of "bus-only" on this row is what leads to the refusal, although its
  // harness would have answered.
  EXPECT_EQ(held.exit_code, 1);
  const std::string dnd = "refused before typing: selected row is held by DND; screen unchanged";
  // Standard error and the receipt's `detail` carry the same sentence, so it is built once and
  // compared with both.
  EXPECT_EQ(held.err, "jiv mux command: " + dnd + "\n");
  Json h = receipt_of(held);
  EXPECT_EQ(h["status"], "refused");
  EXPECT_EQ(h["detail"], dnd);
  // Equal digests of full length show that the screen was really read on both sides of the
  // refusal; two blank digests would be equal too, hence the length check that follows.
  EXPECT_EQ(h["before_digest"], h["after_digest"]);
  EXPECT_EQ(h["before_digest"].get<std::string>().size(), 64u);
  // A refusal's replay exits 1 too; nothing was ever typed there.
  EXPECT_EQ(jiv_run(screen_command("held", "req-3")).exit_code, 1);
  EXPECT_EQ(typed("held"), std::vector<std::string>{});

  // A paneless row with an attach form gets a view pane; no pane of the server is bound to its session, so the
  // result stays unknown and nothing is typed.
  auto viewed = jiv_run(screen_command("viewed", "req-4"));
  EXPECT_EQ(viewed.exit_code, 20) << viewed.err;
  Json v = receipt_of(viewed);
  // The row names no pane, so the transport is "portal" and not "pane". The detail names the
  // harness session id of the row, not its `ses_v`.
  EXPECT_EQ(v["transport"], "portal");
  EXPECT_EQ(v["status"], "unknown");
  EXPECT_EQ(v["detail"], "paneless portal result unknown: view pane landed without exactly one new pane joined to "
                         "session a1b2c3d4-0000-4000-8000-000000000000");

  // Without a request id one is generated.
  auto generated = jiv_run({"mux", "command", "worker", "--text", "/compact", "--proof", "screen", "--expect",
                            "never-shown-xyz", "--empty-composer", kComposer, "--timeout-seconds", "1"});
  // The exit status is left unchecked because the expected text never appears; only the receipt
  // and its id matter. This run types into the "answers" pane again, so it must stay behind the
  // checks that count a single typed line there.
  Json g = receipt_of(generated);
  const std::string id = g["request_id"];
  // The prefix is four characters long, so the digit check starts at offset 4: for "mux-123" it
  // looks at "123".
  EXPECT_EQ(id.rfind("mux-", 0), 0u) << id;
  EXPECT_TRUE(std::all_of(id.begin() + 4, id.end(), ::isdigit)) << id;
  EXPECT_TRUE(fs::exists(mux_cli::testing::mux_dir() / "command-receipts" / (id + ".json")));
}

TEST(MuxCommand, RefusalsBeforeTheReceipt) {
  // No server is started, since each case must end before a pane is touched. "worker" is also a
  // prefix of "worker-b": the full name must select one row, while "work" fits both and is
  // ambiguous. The other rows each lack something: "bare" has no session id, "gone" has exited and
  // "flat" has neither pane nor harness.
  registry(R"({"name":"worker","jiv_id":"ses_w","harness":"claude","mux":{"session":"main","pane_id":3}},)"
           R"({"name":"worker-b","jiv_id":"ses_b"},{"name":"gone","jiv_id":"ses_g","status":"exited",)"
           R"("harness":"codex"},{"name":"bare","harness":"claude"},{"name":"flat","jiv_id":"ses_f"})");
  // `err` holds just the start of the message, because some messages go on with text that is not
  // fixed here, such as the reason a regex was rejected.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // its start
  };
  // Exit 2 marks a bad argument or an unsupported proof, 16 no match, 21 an ambiguous selector and
  // 1 a refusal by the row. The id becomes a file name, so "a/b" is rejected, and 129 letters is
  // one over the limit. "gone" and "flat" are given request ids so that their receipts have
  // predictable names, while "r-amb" is named to show that its refusal leaves none.
  const std::vector<Case> cases = {
      {{"worker", "--text", "/compact", "--proof", "screen", "--empty-composer", "^> $"}, 2,
       "jiv mux command: --proof screen requires --expect <regex>\n"},
      {{"worker", "--text", "/compact", "--proof", "screen", "--expect", "x"}, 2,
       "jiv mux command: --proof screen requires --empty-composer <regex>\n"},
      {{"worker", "--text", "/compact", "--proof", "compact", "--expect", "("}, 2,
       "jiv mux command: --expect is not a valid regex: "},
      {{"worker", "--text", "/compact", "--proof", "compact", "--empty-composer", "> "}, 2,
       "jiv mux command: --empty-composer must be an anchored line regex\n"},
      {{"worker", "--text", "/compact", "--proof", "compact", "--timeout-seconds", "0"}, 2,
       "jiv mux command: --timeout-seconds must be positive\n"},
      {{"worker", "--text", "/compact", "--proof", "compact", "--request-id", "a/b"}, 2,
       "jiv mux command: --request-id must be 1-128 ASCII letters, digits, '.', '_' or '-'\n"},
      {{"worker", "--text", "/compact", "--proof", "compact", "--request-id", std::string(129, 'a')}, 2,
       "jiv mux command: --request-id must be"},
      {{"nobody", "--text", "/compact", "--proof", "compact"}, 16, "jiv mux command: no agent matches \"nobody\"\n"},
      {{"worker", "--text", "/compact", "--proof", "compact", "--request-id", "r-amb"}, 2,
       "jiv mux command: \"compact\" proof requires a declared provider action\n"},
      {{"work", "--text", "/compact", "--proof", "compact"}, 21, "jiv mux command: ambiguous selector"},
      {{"bare", "--text", "/compact", "--proof", "compact"}, 1,
       "jiv mux command: live row has no full harness session id\n"},
      {{"gone", "--text", "/compact", "--proof", "compact", "--request-id", "r-gone"}, 1,
       "jiv mux command: refused before typing: selected row is exited; screen unchanged state unverified\n"},
      {{"flat", "--text", "/compact", "--proof", "screen", "--expect", "x", "--empty-composer", "^> $",
        "--request-id", "r-flat"},
       1,
       "jiv mux command: refused before typing: this paneless row has no interactive attach; a read-only portal is "
       "not a command transport\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mux", "command"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, c.code) << c.err << r.err;
    // A reverse search limited to position 0 is a starts-with test.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Only the row refusals left receipts, both refused.
  const fs::path dir = mux_cli::testing::mux_dir() / "command-receipts";
  // Directory order is unspecified, so the names are sorted before the comparison. The iterator
  // throws if the directory is absent, which would mean that no refusal had stored a receipt.
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"r-flat.json", "r-gone.json"}));
  // The transport is recorded even for a refusal: a codex row under the "compact" proof would have
  // gone through the app-server.
  EXPECT_EQ(Json::parse(t::read_file(dir / "r-gone.json"))["transport"], "app-server");
  // With no pane there is no screen to digest, so the field stays blank.
  EXPECT_EQ(Json::parse(t::read_file(dir / "r-flat.json"))["before_digest"], "");
}

TEST(MuxCommand, TheProviderPathRunsTheAgentProgramAndKeepsItsReadback) {
  lead_goal::testing::GoalServer server(t::tree() / "codex-home");
  // The notification the server sends for a compact request; its thread id must match the `jiv_id`
  // of the "cx" row.
  server.on_compact({R"({"method":"thread/compacted","params":{"threadId":"thr-1","turnId":"tu-1"}})"});
  // Only "thr-1" gets a goal. "thr-2" is left without one on purpose and serves the unconfirmed
  // case at the end.
  server.set_goal("thr-1", {{"objective", "$jiv:lead alpha"}, {"status", "active"}, {"tokenBudget", nullptr},
                            {"tokensUsed", 3}, {"timeUsedSeconds", 1}});
  // The directory must exist because the "cx" row names it as its working directory.
  fs::create_directories(t::tree() / "work");
  registry(R"({"name":"cx","jiv_id":"thr-1","harness":"codex","role_scope":"alpha","cwd":")" +
           (t::tree() / "work").string() + R"("},{"name":"cy","jiv_id":"thr-2","harness":"codex","cwd":"/tmp"})");
  const std::map<std::string, std::optional<std::string>> env = {
      {"CODEX_HOME", server.codex_home().string()},
      {"HOME", (t::tree() / "home").string()},
      {"JIV_CODEX_BIN", "/nonexistent/codex"},
      {"JIV_AGENTS_BIN", t::bin("jiv-agents").string()}};
  // A provider proof needs neither `--expect` nor `--empty-composer`, which the screen proof
  // demands.
  auto compact = jiv_run({"mux", "command", "cx", "--text", "/compact", "--proof", "compact", "--request-id", "p-1"}, env);
  ASSERT_EQ(compact.exit_code, 0) << compact.err << compact.out;
  Json r = receipt_of(compact);
  EXPECT_EQ(r["transport"], "app-server");
  EXPECT_EQ(r["detail"], "provider receipt confirmed by thread/compact/start");
  EXPECT_EQ(r["provider_receipt"]["action"], "compact");
  EXPECT_EQ(r["provider_receipt"]["thread_id"], "thr-1");
  // The provider path has no screen from before the command, so only the digest afterwards is
  // filled.
  EXPECT_EQ(r["before_digest"], "");
  EXPECT_EQ(r["after_digest"].get<std::string>().size(), 64u);

  auto goal = jiv_run({"mux", "command", "cx", "--text", "/goal", "--proof", "goal-active", "--request-id", "p-2"}, env);
  ASSERT_EQ(goal.exit_code, 0) << goal.err << goal.out;
  // The goal proof is a query of the goal state, so its receipt names "goal_get" although the text
  // sent was "/goal".
  EXPECT_EQ(receipt_of(goal)["provider_receipt"]["action"], "goal_get");

  // A thread the app-server has no goal for proves nothing: unknown, exit 20.
  auto none = jiv_run({"mux", "command", "cy", "--text", "/goal", "--proof", "goal-active", "--request-id", "p-3"}, env);
  EXPECT_EQ(none.exit_code, 20) << none.err << none.out;
  Json u = receipt_of(none);
  EXPECT_EQ(u["status"], "unknown");
  // Only the lead of the detail is fixed; the rest carries the reason for this failure.
  EXPECT_EQ(u["detail"].get<std::string>().rfind("provider action result is unconfirmed: ", 0), 0u) << u["detail"];
  EXPECT_TRUE(u["provider_receipt"].is_null());
}

}  // namespace
}  // namespace jiv
