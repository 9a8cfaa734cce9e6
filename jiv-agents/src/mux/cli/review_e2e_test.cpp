// A review slash command typed by a raw pane send, as the built program puts it
// on the project's record, against the scripted stand-in server for each outcome
// (the submitted send to a real pane is among the real server's cases).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::optional<std::string>>;
using testing::jiv_run;

// Narrows a journal to the rows this suite is about, so other events in it do not disturb the
// counts.
std::vector<Json> review_rows(const fs::path& journal) { return testing::journal_rows(journal, "review_invocation"); }

// A directory no git work tree holds, so the evidence probes find no branch or commit.
fs::path outside_git(const std::string& name) {
  const fs::path d = jiv::testing::tree() / name;
  fs::create_directories(d);
  return d;
}

// The scripted reply to a screen read of pane 3. Two replies with different `text` stand for a
// screen that changed after Enter.
Json pane_text(const std::string& text) {
  return Json{{"PaneText", {{"pane_id", 3}, {"text", text}, {"block", nullptr}, {"pane_name", nullptr},
                            {"registry_jiv_id", nullptr}}}};
}

// The data of a row the send to pane 3 of "main" leaves, less its invocation id.
Json expected_data(const std::string& verb, const std::string& args, bool submit, bool confirmed,
                   const std::string& receipt) {
  // Objects of the ordered type compare as sequences, so the keys must be added in the order in
  // which the program writes them.
  Json d = Json::object();
  d["stage"] = "sent";
  d["verb"] = verb;
  d["args_raw"] = args;
  d["transport"] = "mux_pane_send_raw";
  d["initiator"] = "unknown";
  d["target_session_id"] = "main";
  d["submit_required"] = submit;
  // The record holds the two characters backslash and r, not a carriage return.
  d["submit_key"] = submit ? "\\r" : "none";
  d["submit_confirmed"] = confirmed;
  d["receipt"] = receipt;
  // Null because the sends run in a directory outside any work tree.
  d["branch"] = nullptr;
  d["head_sha"] = nullptr;
  return d;
}

// Runs each way a send can end and checks three things together: the exit code, how many messages
// reached the server, and the row left in the journal or its absence.
TEST(ReviewRecord, ARawReviewCommandIsOnRecordWithItsSendsOutcome) {
  // The blanks are deliberate. The command is found behind the leading ones, and the arguments are
  // recorded as `a  b`, with the ends trimmed and the inner double space kept.
  const std::string text = "  /code-review  a  b ";
  // Text, baseline screen, Enter, then a changed screen: the submit is confirmed.
  const std::vector<fakes::MuxStep> submitted = {fakes::mux_ok(), fakes::mux_reply(pane_text("before").dump()),
                                                 fakes::mux_ok(), fakes::mux_reply(pane_text("after").dump())};
  // The Enter is refused: the text is in, its submission unconfirmed.
  const std::vector<fakes::MuxStep> enter_refused = {
      fakes::mux_ok(), fakes::mux_reply(pane_text("before").dump()), fakes::mux_err(7, "no enter")};
  const Env renderer = {{"JIV_PY", jiv::testing::fake_bin("jiv-py").string()},
                        {"JIV_FAKE_DIR", (jiv::testing::tree() / "fake").string()}};
  // `server` holds the scripted answers in the order of the messages expected, and its length
  // doubles as the expected message count.
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::optional<std::vector<fakes::MuxStep>> server;  // none: no server for the session
    Env env;
    int exit;
    std::optional<Json> data;  // none: no row
  };
  // A refused delivery still leaves a row, with code 18, while a session without a server leaves
  // none. `/jiv:review` is recorded as `/review`, and `/reviewer` shows that a longer word with
  // the same beginning does not count as a review.
  const std::vector<Case> cases = {
      {"submitted", {"--text", text, "--raw", "--submit"}, submitted, {}, 0,
       expected_data("/code-review", "a  b", true, true, "submitted")},
      {"unconfirmed", {"--text", text, "--raw", "--submit"}, enter_refused, {}, 22,
       expected_data("/code-review", "a  b", true, false, "text delivered, submission unconfirmed")},
      {"typed", {"--text", "/jiv:review", "--raw"}, std::vector{fakes::mux_ok()}, {}, 0,
       expected_data("/review", "", false, false, "text delivered, no submit requested")},
      {"refused by the server", {"--text", "/review-changes x", "--raw"}, std::vector{fakes::mux_err(7, "nope")}, {},
       18, expected_data("/review-changes", "x", false, false, "text delivery failed")},
      {"read from stdin", {"--stdin", "--raw"}, std::vector{fakes::mux_ok()}, {}, 0,
       expected_data("/sigma-review", "", false, false, "text delivered, no submit requested")},
      {"already a recorded review", {"--text", text, "--raw"}, std::vector{fakes::mux_ok()},
       {{"JIV_REVIEW_INVOCATION_ID", ""}}, 0, std::nullopt},
      {"not a review", {"--text", "/reviewer a", "--raw"}, std::vector{fakes::mux_ok()}, {}, 0, std::nullopt},
      {"enveloped", {"--text", text}, std::vector{fakes::mux_ok()}, renderer, 0, std::nullopt},
      {"no server", {"--text", text, "--raw"}, std::nullopt, {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the table names the directory, which gives each case a fresh journal. The
    // subtraction needs `c` to be a reference into `cases`, not a copy.
    const fs::path journal = outside_git("case-" + std::to_string(&c - cases.data())) / "ev.jsonl";
    std::optional<fakes::MuxServer> server;
    if (c.server) server.emplace(testing::mux_dir() / "main.sock", *c.server);
    Env env = c.env;
    env["JIV_EVENTS_PATH"] = journal.string();
    // `try_emplace` leaves a value set by the case alone. The other cases get an explicit empty
    // entry, so that they do not depend on the environment the test was started in.
    env.try_emplace("JIV_REVIEW_INVOCATION_ID", std::nullopt);
    jiv::testing::RunOptions options;
    options.cwd = journal.parent_path();
    // Given to every case, though it matters to the one with `--stdin`. The command there follows
    // a blank line.
    options.input = "\n/sigma-review\n";
    std::vector<std::string> args = {"mux", "pane", "send", "3"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const auto r = jiv_run(args, env, options);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    if (server) {
      EXPECT_EQ(server->received().size(), c.server->size()) << "every step of the send was taken";
    }
    const auto rows = review_rows(journal);
    if (!c.data) {
      // The message is built when the check fails, and then there is a row, so `front()` is valid.
      EXPECT_TRUE(rows.empty()) << rows.front().dump();
      continue;
    }
    // Fatal on purpose, since the lines below index the first row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["type"], "review_invocation");
    EXPECT_EQ(rows[0]["source"], "daemon");
    Json data = rows[0]["data"];
    // The id is made by the program, so its prefix is checked and it is then taken out before the
    // whole object is compared.
    const std::string id = data["invocation_id"];
    EXPECT_EQ(id.rfind("ri-", 0), 0u) << id;
    data.erase("invocation_id");
    EXPECT_EQ(data, *c.data);
  }
}

// A `git` that never answers must neither delay the keystrokes nor outlive the command. The send
// runs in a thread while this one watches for the first probe.
TEST(ReviewRecord, AHungGitRunsOnlyAfterTheSendAndIsCutOff) {
  const fs::path bin = jiv::testing::tree() / "hung-bin";
  fs::create_directories(bin);
  const fs::path pids = jiv::testing::tree() / "git-pids";
  // Each start appends one process id. `exec` keeps that id for the sleep, so the number in the
  // file is the process that hangs.
  jiv::testing::write_file(bin / "git", "#!/bin/sh\necho $$ >> '" + pids.string() + "'\nexec sleep 600\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  const fs::path journal = outside_git("hung") / "ev.jsonl";
  fakes::MuxServer main(testing::mux_dir() / "main.sock", {fakes::mux_ok()});
  jiv::testing::RunOptions options;
  options.cwd = journal.parent_path();
  std::atomic<bool> done = false;
  jiv::testing::ProcResult r;
  std::thread sender([&] {
    // The fake directory comes first in `PATH`, so its `git` is the one found, while `sh` and
    // `sleep` still come from the system directories.
    r = jiv_run({"mux", "pane", "send", "3", "--text", "/review now", "--raw"},
                {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"JIV_EVENTS_PATH", journal.string()},
                 {"JIV_REVIEW_INVOCATION_ID", std::nullopt}},
                options);
    // Set after `r` is filled, and it also ends the loop below when no probe is ever started.
    done = true;
  });
  // The moment the first probe is seen running, the keystrokes must already be at the server.
  std::optional<size_t> received_when_probed;
  // Waits for the first recorded process id and takes the server's count at that moment. If the
  // send ends without one, the optional stays empty and the assertion after the join reports it.
  while (!done && !received_when_probed) {
    if (!jiv::testing::read_file(pids).empty()) received_when_probed = main.received().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The result belongs to the thread until this point, so nothing may read `r` earlier.
  sender.join();
  ASSERT_TRUE(received_when_probed) << "no probe ran: " << r.err;
  EXPECT_EQ(*received_when_probed, 1u);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The commit probe says it was cut off; the branch probe's failure is silent.
  EXPECT_EQ(r.err, "jiv mux: review-evidence git probe failed (git did not answer); evidence fields will be null\n");
  const auto rows = review_rows(journal);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["data"]["head_sha"].is_null());
  EXPECT_TRUE(rows[0]["data"]["branch"].is_null());
  const std::string started = jiv::testing::read_file(pids);
  // One line for each process started, so two lines mean that the second probe ran although the
  // first had been cut off.
  ASSERT_EQ(std::count(started.begin(), started.end(), '\n'), 2) << "both evidence probes, each cut off in turn";
  std::istringstream in(started);
  // Signal 0 delivers nothing and just tests whether the process exists, so a nonzero result means
  // that it is gone.
  for (int pid = 0; in >> pid;) EXPECT_NE(::kill(pid, 0), 0) << "a hung probe outlived the send";
}

}  // namespace
}  // namespace jiv::mux_cli
