// The verbs against a real server, which `pane run` starts itself when none
// answers; and the one real wait for a server that never replies.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::jiv_run;

using testing::server_env;
using testing::StartedServer;

// Each step depends on the one before: the pane started first is listed, waited on, read, written
// to and split, and the later counts include that split.
TEST(RealServer, PaneRunStartsTheServerAndEveryVerbReachesIt) {
  StartedServer cleanup;
  // The sleep keeps the pane's process alive after the echo, so the later verbs still have a
  // running pane to act on.
  auto run = jiv_run({"mux", "pane", "run", "--", "sh", "-c", "echo hello-pane; sleep 120"}, server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The pane id is the first line of standard output. Without a newline the whole output is taken,
  // and the digit check below then judges it.
  const std::string id = run.out.substr(0, run.out.find('\n'));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(std::all_of(id.begin(), id.end(), ::isdigit)) << run.out;

  auto ls = jiv_run({"mux", "pane", "ls", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  const Json panes = Json::parse(ls.out);
  ASSERT_TRUE(panes.is_array());
  // The JSON holds the id as a number, so it is turned into decimal text to compare with the
  // printed one.
  EXPECT_TRUE(std::any_of(panes.begin(), panes.end(), [&](const Json& p) {
    return std::to_string(p["pane_id"].get<uint64_t>()) == id;
  })) << ls.out;
  // Key order is part of the output being checked; it survives parsing because Json is the ordered
  // variant.
  EXPECT_EQ(panes.back().begin().key(), "pane_id");

  // The wait also synchronises the test: the read below expects text that the shell may not have
  // printed yet. A match is reported as exit code 10, not 0.
  auto wait = jiv_run({"mux", "pane", "wait", id, "--pattern", "hello-pane", "--timeout", "20"});
  EXPECT_EQ(wait.exit_code, 10) << wait.out << wait.err;
  EXPECT_EQ(wait.out, "matched\n");
  auto read = jiv_run({"mux", "pane", "read", id});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_NE(read.out.find("hello-pane"), std::string::npos) << read.out;
  auto send = jiv_run({"mux", "pane", "send", id, "--text", "x", "--raw"});
  EXPECT_EQ(send.exit_code, 0) << send.err;
  auto split = jiv_run({"mux", "pane", "split", id, "-d", "right"}, server_env());
  EXPECT_EQ(split.exit_code, 0) << split.err;
  auto tabs = jiv_run({"mux", "tab", "ls", "--json"});
  EXPECT_EQ(tabs.exit_code, 0) << tabs.err;
  const Json tab_list = Json::parse(tabs.out);
  // A split adds a pane to the same tab, so there is still one tab but two pane ids in it.
  ASSERT_EQ(tab_list.size(), 1u) << tabs.out;
  EXPECT_EQ(tab_list[0]["pane_ids"].size(), 2u) << "the run's pane and its split";
  auto sessions = jiv_run({"mux", "ls"});
  EXPECT_EQ(sessions.exit_code, 0);
  // rfind with position 0 tests for a prefix, so more lines may follow. The 2 panes are the run's
  // pane and its split.
  EXPECT_EQ(sessions.out.rfind("main: 0 clients, 1 workspaces, 2 panes\n", 0), 0u) << sessions.out;
  auto missing = jiv_run({"mux", "pane", "read", "99999"});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_EQ(missing.err.rfind("jiv mux: ", 0), 0u) << "the server's refusal, rendered";
}

TEST(RealServer, ASubmittedReviewCommandIsOnRecordOutsideAnyWorkTree) {
  StartedServer cleanup;
  // The pane echoes each submitted line, so the Enter changes its screen.
  auto run = jiv_run({"mux", "pane", "run", "--", "cat"}, server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id = run.out.substr(0, run.out.find('\n'));
  // The verb runs from a plain directory, which is why branch and head_sha are expected to be null
  // below.
  const fs::path outside = jiv::testing::tree() / "outside";
  fs::create_directories(outside);
  jiv::testing::RunOptions in_outside;
  in_outside.cwd = outside;
  // The odd spacing is deliberate. The outer spaces are dropped and the two spaces between the
  // arguments are kept, so the record must say "a  b".
  auto send = jiv_run({"mux", "pane", "send", id, "--text", "  /code-review  a  b ", "--raw", "--submit"},
                      {{"JIV_EVENTS_PATH", (outside / "ev.jsonl").string()}, {"JIV_REVIEW_INVOCATION_ID", std::nullopt}},
                      in_outside);
  EXPECT_EQ(send.exit_code, 0) << send.err;
  EXPECT_EQ(send.out, "submitted\n");
  const auto rows = testing::journal_rows(outside / "ev.jsonl", "review_invocation");
  // One submission must leave exactly one record, so a duplicate would fail here.
  ASSERT_EQ(rows.size(), 1u);
  const Json& d = rows[0]["data"];
  EXPECT_EQ(d["verb"], "/code-review");
  EXPECT_EQ(d["args_raw"], "a  b");
  EXPECT_EQ(d["transport"], "mux_pane_send_raw");
  EXPECT_EQ(d["target_session_id"], "main");
  // This is a backslash followed by the letter r, two characters, and not a carriage return.
  EXPECT_EQ(d["submit_key"], "\\r");
  EXPECT_EQ(d["submit_confirmed"], true);
  EXPECT_EQ(d["receipt"], "submitted");
  EXPECT_EQ(d["initiator"], "unknown");
  EXPECT_TRUE(d["branch"].is_null());
  EXPECT_TRUE(d["head_sha"].is_null());
}

TEST(RealServer, RowsPrintsTheServersRowReceiptAndNeverStartsOne) {
  // An unknown word is a usage error with exit code 2, reported while no server is running.
  auto extra = jiv_run({"mux", "rows", "now"});
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, "jiv mux rows: unknown argument now (flags: --json, --server)\n");
  auto none = jiv_run({"mux", "rows"});
  EXPECT_NE(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  // This check has to come before the pane run below, which starts a server on purpose.
  EXPECT_FALSE(fs::exists(testing::mux_dir() / "main.pid")) << "a diagnostic never starts a server";

  StartedServer cleanup;
  auto run = jiv_run({"mux", "pane", "run", "--", "sleep", "120"}, server_env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string id = run.out.substr(0, run.out.find('\n'));
  auto json = jiv_run({"mux", "rows", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json rows = Json::parse(json.out);
  ASSERT_EQ(rows.size(), 1u) << "the run's pane is the server's one row: " << json.out;
  // The text form prints the id and the JSON holds a number, so the text is converted before
  // comparing.
  EXPECT_EQ(rows[0]["pane"].get<uint64_t>(), std::stoull(id));
  auto text = jiv_run({"mux", "rows"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  const std::string name = rows[0]["name"];
  // The name and squad id are taken from the JSON receipt because they are not fixed in the test;
  // the rest of the line is compared word for word, which ties the two output forms together.
  EXPECT_EQ(text.out, name + " harness=- squad=id " + std::to_string(rows[0]["squad"][0].get<uint64_t>()) + " pane=" + id +
                          " exited=false tombstone=false resumable=false reason=would paint\nrows: 1 (0 paneless)\n");
}

// The only test that waits the real thirty seconds a silent server is given.
TEST(RealServer, ASilentServerIsUnknownAfterThirtySeconds) {
  // The fake listens on the socket of session main and never replies, so the verb finds a server
  // and does not start one.
  fakes::MuxServer silent(testing::mux_dir() / "main.sock", {fakes::mux_silent()});
  jiv::testing::RunOptions long_run;
  // The runner's limit is 120 seconds, well above the 30 the verb waits, so the verb's own timeout
  // is what ends the run.
  long_run.timeout_ms = 120000;
  auto r = jiv_run({"mux", "tab", "ls"}, {}, long_run);
  // An unknown outcome has its own exit code, 20, so scripts can tell it from the 1 of a refused
  // command.
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(r.err,
            "jiv mux: the mux server accepted this command but sent no reply within 30s. Whether it ran is UNKNOWN, "
            "not failed: check with `jiv mux pane ls --session main` before retrying.\n");
}

}  // namespace
}  // namespace jiv::mux_cli
