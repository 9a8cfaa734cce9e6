// The pane verbs as the built program runs them, against the scripted stand-in
// server, with their sends' audit rows read back from the agents journal.
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/dispatch.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::jiv_run;
using testing::verb_of;

fs::path sock(const std::string& name) { return testing::mux_dir() / (name + ".sock"); }

std::vector<Json> audit_rows() { return testing::journal_rows(testing::agents_home() / "events.jsonl", "agent_raw_inject"); }

// The bytes a PaneSend carried, as text.
std::string sent_bytes(const std::string& body) {
  const Json verb = Json::parse(verb_of(body));
  std::string out;
  for (const auto& b : verb["PaneSend"]["bytes"]) out += static_cast<char>(b.get<int>());
  return out;
}

std::map<std::string, std::optional<std::string>> front_end() {
  return {{"JIV_PY", jiv::testing::fake_bin("jiv-py").string()},
          {"JIV_FAKE_DIR", (jiv::testing::tree() / "fake").string()}};
}

TEST(PaneVerb, EachVerbSendsItsControlVerbToTheServerItNames) {
  fakes::MuxServer main(sock("main")), other(sock("other"));
  struct Case {
    std::vector<std::string> args;
    const fakes::MuxServer* to;
    std::string verb;
  };
  const std::vector<Case> cases = {
      {{"read", "main:12", "--lines", "40"}, &main, R"({"PaneRead":{"pane":12,"lines":40,"block":null}})"},
      {{"read", "main:12", "--lines", "40", "--server", "other"},
       &other,
       R"({"PaneRead":{"pane":12,"lines":40,"block":null}})"},
      {{"read", "3", "--lines", "65537", "--block", "4"},
       &main,
       R"({"PaneRead":{"pane":3,"lines":65535,"block":{"Seq":4}}})"},
      {{"split", "3", "-d", "right"}, &main, R"({"PaneSplit":{"pane":3,"direction":"Right","no_focus":true}})"},
      {{"split", "3", "-d", "up", "--focus"}, &main, R"({"PaneSplit":{"pane":3,"direction":"Up","no_focus":false}})"},
      {{"kill", "4", "--hand-off-to", "w"}, &main, R"({"PaneKill":{"pane":4,"hand_off_to":"w"}})"},
      {{"claim", "4", "--pid", "70000"}, &main, R"({"PaneClaim":{"pane":4,"holder_pid":70000}})"},
      {{"release", "4"}, &main, R"({"PaneRelease":{"pane":4}})"},
      {{"break", "4", "--name", "b"}, &main, R"({"PaneBreak":{"pane":4,"name":"b"}})"},
      {{"focus", "other:9"}, &other, R"({"PaneFocus":{"pane":9}})"},
      {{"ls"}, &main, R"("PaneLs")"},
  };
  std::size_t at_main = 0, at_other = 0;
  for (const auto& c : cases) {
    const_cast<fakes::MuxServer*>(c.to)->push(fakes::mux_ok());
    std::vector<std::string> args = {"mux", "pane"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 0) << c.verb << ": " << r.err;
    const auto got = c.to->received();
    const std::size_t index = c.to == &main ? at_main++ : at_other++;
    ASSERT_EQ(got.size(), index + 1) << c.verb;
    EXPECT_EQ(verb_of(got[index].body), c.verb);
  }
}

TEST(PaneVerb, RunSendsAnAbsoluteWorkDirectoryAndTheCallingPaneAsAnchor) {
  fakes::MuxServer main(sock("main"), {fakes::mux_reply(R"({"PaneSpawned":{"pane_id":21}})"),
                                       fakes::mux_reply(R"({"PaneSpawned":{"pane_id":22}})")});
  fs::create_directories(jiv::testing::tree() / "sub");
  jiv::testing::RunOptions in_tree;
  in_tree.cwd = jiv::testing::tree();
  auto r = jiv_run({"mux", "pane", "run", "--at", "current", "--split", "down", "htop"}, {{"JIV_PANE", "%7"}}, in_tree);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "21\n");
  auto rel = jiv_run({"mux", "pane", "run", "--cwd", "sub", "--", "sh", "-c", "x"}, {}, in_tree);
  EXPECT_EQ(rel.exit_code, 0) << rel.err;
  const auto got = main.received();
  ASSERT_EQ(got.size(), 2u);
  const Json first = Json::parse(verb_of(got[0].body))["PaneRun"];
  EXPECT_EQ(first["argv"], Json::array({"htop"}));
  EXPECT_EQ(first["cwd"], fs::canonical(jiv::testing::tree()).string());
  EXPECT_EQ(first["placement"]["at"], 7);
  EXPECT_EQ(first["placement"]["split"], "Down");
  EXPECT_EQ(first["placement"]["fallback"], "refuse");
  const Json second = Json::parse(verb_of(got[1].body))["PaneRun"];
  EXPECT_EQ(second["cwd"], (fs::canonical(jiv::testing::tree()) / "sub").string());
  EXPECT_EQ(second["argv"], Json::array({"sh", "-c", "x"}));
}

TEST(PaneVerb, NoServerIsAnEmptyListingButAFailureForEveryOtherVerb) {
  auto ls = jiv_run({"mux", "pane", "ls", "--json"}, {{"JIV_SERVER", "nosuch"}});
  EXPECT_EQ(ls.exit_code, 0);
  EXPECT_EQ(ls.out, "[]\n");
  auto read = jiv_run({"mux", "pane", "read", "nosuch:1"});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.err, "jiv mux pane: cannot reach session \"nosuch\": No such file or directory\n");
}

TEST(PaneVerb, AWaitGivesTheServerItsTimeoutAndTwoSecondsMore) {
  fakes::MuxServer main(sock("main"), {fakes::mux_silent()});
  auto r = jiv_run({"mux", "pane", "wait", "5", "--timeout", "1", "--pattern", "x", "--command-done"});
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(r.err,
            "jiv mux pane: the mux server accepted this command but sent no reply within 3s. Whether it ran is "
            "UNKNOWN, not failed: check with `jiv mux pane ls --session main` before retrying.\n");
  ASSERT_EQ(main.received().size(), 1u);
  EXPECT_EQ(verb_of(main.received()[0].body),
            R"({"PaneWait":{"pane":5,"quiet_ms":null,"pattern":"x","timeout_ms":1000,"command_done":true}})");
}

TEST(PaneVerb, RawSendsAreCappedAndControlKeysLeaveNoRow) {
  fakes::MuxServer main(sock("main"), {fakes::mux_ok(), fakes::mux_ok(), fakes::mux_ok()});
  jiv::testing::RunOptions full;
  full.input = std::string(8192, 'a');
  auto at_cap = jiv_run({"mux", "pane", "send", "3", "--stdin", "--raw"}, {}, full);
  EXPECT_EQ(at_cap.exit_code, 0) << at_cap.err;
  jiv::testing::RunOptions over;
  over.input = std::string(8193, 'a');
  auto refused = jiv_run({"mux", "pane", "send", "3", "--stdin", "--raw"}, {}, over);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "jiv mux pane send: payload is 8193 bytes (cap 8192); it would be typed into the pane with no envelope and "
            "no gates. Put the prose in a node or doc and send a short enveloped pointer.\n");
  for (const char* keys : {"\r", "\x1b[A"}) {
    auto r = jiv_run({"mux", "pane", "send", "3", "--text", keys, "--raw"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  const auto got = main.received();
  ASSERT_EQ(got.size(), 3u) << "the refused send never connected";
  EXPECT_EQ(sent_bytes(got[0].body), std::string(8192, 'a'));
  EXPECT_EQ(sent_bytes(got[1].body), "\r");
  EXPECT_EQ(sent_bytes(got[2].body), "\x1b[A");
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 2u) << "only the two sends of text are on record";
  EXPECT_EQ(rows[0]["data"]["outcome"], "delivered");
  EXPECT_EQ(rows[0]["data"]["payload_bytes"], 8192);
  EXPECT_EQ(rows[1]["data"]["outcome"], "refused");
  EXPECT_EQ(rows[1]["data"]["payload_bytes"], 8193);
}

TEST(PaneVerb, ARawSendToADeadSessionIsRefusedOnRecord) {
  auto r = jiv_run({"mux", "pane", "send", "45", "--text", "abc", "--raw"});
  EXPECT_EQ(r.exit_code, 1);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  const Json& d = rows[0]["data"];
  EXPECT_EQ(d["target_session"], "main");
  EXPECT_EQ(d["target_pane"], 45);
  EXPECT_EQ(d["payload_bytes"], 3);
  EXPECT_EQ(d["payload_sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d["payload"], "");
  EXPECT_EQ(d["outcome"], "refused");
  const std::string source = d["source"];
  EXPECT_EQ(source, "unattributed:" + std::to_string(d["caller_pid"].get<int64_t>()));
}

TEST(PaneVerb, AnEnvelopedSendTypesWhatTheRendererWrapped) {
  fakes::MuxServer main(sock("main"), {fakes::mux_ok()});
  auto r = jiv_run({"mux", "pane", "send", "3", "--text", "hello"}, front_end());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(main.received().size(), 1u);
  EXPECT_EQ(sent_bytes(main.received()[0].body), "<jiv_mail session=\"main\" pane=\"3\" fence=\"1\">hello</jiv_mail>");
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["payload"], "<jiv_mail session=\"main\" pane=\"3\" fence=\"1\">hello</jiv_mail>");
  EXPECT_EQ(rows[0]["data"]["outcome"], "delivered");
}

TEST(PaneVerb, ARendererThatFailsOrHangsRefusesTheSend) {
  auto env = front_end();
  env["FAKE_JIV_PY_EXIT"] = "3";
  auto r = jiv_run({"mux", "pane", "send", "3", "--text", "hello"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv mux pane send: renderer exited exit status: 3 (pass --raw to type keystrokes instead)\n");
  ASSERT_EQ(audit_rows().size(), 1u);
  EXPECT_EQ(audit_rows()[0]["data"]["payload_bytes"], 5) << "the text that was to be wrapped";

  jiv::testing::EnvScope hang({{"JIV_BIN", jiv::testing::bin("jiv").string()},
                               {"JIV_PY", jiv::testing::fake_bin("jiv-py").string()},
                               {"JIV_FAKE_DIR", (jiv::testing::tree() / "fake").string()},
                               {"FAKE_JIV_PY_DELAY_MS", "600000"}});
  auto refused = prepare_pane_bytes("main", 3, std::nullopt, "hello", std::chrono::milliseconds(300));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "envelope renderer did not answer within 0s; refusing to type an unattributed payload (pass --raw for a "
            "genuine keystroke)");
}

// The renderer runs as a bounded child: at its deadline its whole group goes,
// and a process it started that holds its pipes cannot keep the send waiting.
TEST(PaneVerb, ARendererWhoseChildHoldsItsPipesIsStoppedAtTheDeadline) {
  const auto script = jiv::testing::tree() / "renderer";
  jiv::testing::write_file(script, "#!/bin/sh\nsleep 600 &\nexec sleep 600\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  jiv::testing::EnvScope renderer({{"JIV_BIN", script.string()}});
  auto refused = prepare_pane_bytes("main", 3, std::nullopt, "hello", std::chrono::milliseconds(300));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "envelope renderer did not answer within 0s; refusing to type an unattributed payload (pass --raw for a "
            "genuine keystroke)");
}

TEST(PaneVerb, ARendererThatExitsUnreadIsARefusalNotABrokenPipe) {
  jiv::testing::RunOptions big;
  big.input = std::string(1 << 20, 'p');
  auto r = jiv_run({"mux", "pane", "send", "3", "--stdin"}, {{"JIV_BIN", "/bin/false"}}, big);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "jiv mux pane send: renderer exited exit status: 1 (pass --raw to type keystrokes instead)\n");
}

TEST(PaneVerb, ASubmitWhoseScreenNeverChangesIsUnconfirmed) {
  // Text, baseline, Enter, then forty reads of the same screen with an Enter again after every eighth.
  std::vector<fakes::MuxStep> script = {
      fakes::mux_ok(),
      fakes::mux_reply(
          R"({"PaneText":{"pane_id":3,"text":"same","block":null,"pane_name":null,"registry_jiv_id":null}})"),
      fakes::mux_ok()};
  for (int poll = 1; poll <= 40; ++poll) {
    script.push_back(script[1]);
    if (poll % 8 == 0) script.push_back(fakes::mux_ok());
  }
  fakes::MuxServer main(sock("main"), script);
  auto r = jiv_run({"mux", "pane", "send", "3", "--text", "go", "--raw", "--submit"});
  EXPECT_EQ(r.exit_code, 22);
  EXPECT_EQ(r.err, "jiv mux pane: text delivered, submission unconfirmed\n");
  EXPECT_EQ(main.received().size(), script.size());
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["data"]["outcome"], "unconfirmed");
  EXPECT_EQ(rows[0]["data"]["submit"], true);
}

TEST(PaneVerb, ConcurrentSendsEachLeaveOneWholeRow) {
  std::vector<fakes::MuxStep> oks(10, fakes::mux_ok());
  fakes::MuxServer main(sock("main"), oks);
  std::vector<std::thread> senders;
  std::vector<int> codes(10, -1);
  for (int i = 0; i < 10; ++i)
    senders.emplace_back([&, i] {
      codes[i] =
          jiv_run({"mux", "pane", "send", std::to_string(i + 1), "--text", "t" + std::to_string(i), "--raw"}).exit_code;
    });
  for (auto& t : senders) t.join();
  for (int c : codes) EXPECT_EQ(c, 0);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 10u);
  std::set<int64_t> panes;
  for (const auto& row : rows) panes.insert(row["data"]["target_pane"].get<int64_t>());
  EXPECT_EQ(panes.size(), 10u);
}

}  // namespace
}  // namespace jiv::mux_cli
