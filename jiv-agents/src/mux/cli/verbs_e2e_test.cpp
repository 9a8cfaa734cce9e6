// The verbs as the built program runs them, against the scripted stand-in server.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/mux_server.h"
#include "mux/cli/testing/cli_run.h"

namespace jiv::mux_cli {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;

using testing::jiv_run;
using testing::verb_of;
// A socket's file name without `.sock` is its session name; `main.sock` is what the verbs use when
// no server is named.
fs::path mux() { return testing::mux_dir(); }

TEST(TabVerb, EachOperationSendsItsOneControlVerb) {
  struct Case {
    std::vector<std::string> args;
    std::string verb;
  };
  // A name of blanks only is sent as null, while " a " keeps its spaces. `-s`, `--workspace` and
  // `--squad` all give the workspace, but TabJoin has no field for it, so `--squad w` is accepted
  // there and does not show in the verb.
  const std::vector<Case> cases = {
      {{"move", "--tab", "2", "--to", "1"},
       R"({"TabReorder":{"squad":"CurrentRoute","tab":{"Index":2},"to":{"Index":1}}})"},
      {{"ls"}, R"({"TabLs":{"squad":"CurrentRoute"}})"},
      {{"ls", "--tab", "2", "-s", "id:4"}, R"({"TabLs":{"squad":{"SquadId":4}}})"},
      {{"create", "--name", "   "}, R"({"TabCreate":{"squad":"CurrentRoute","name":null}})"},
      {{"create", "--name", " a ", "--workspace", "api"},
       R"({"TabCreate":{"squad":{"SquadName":"api"},"name":" a "}})"},
      {{"join", "--src", "3", "--at", "17", "-d", "up", "--squad", "w"},
       R"({"TabJoin":{"src_tab":{"Index":3},"anchor_pane":17,"direction":"Up"}})"},
      {{"close", "--tab", "name:x", "--force"},
       R"({"TabClose":{"squad":"CurrentRoute","tab":{"Name":"x"},"force":true}})"},
      {{"rename", "--tab", "id:9", "--name", "b"},
       R"({"TabRename":{"squad":"CurrentRoute","tab":{"Id":9},"name":"b"}})"},
  };
  fakes::MuxServer server(mux() / "main.sock");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The reply is queued before the program starts, since the program connects and waits for its
    // answer within `jiv_run`.
    server.push(fakes::mux_ok());
    std::vector<std::string> args = {"mux", "tab"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const auto got = server.received();
    ASSERT_EQ(got.size(), i + 1) << cases[i].verb;
    // The comparison stops at the `build` key, so the test does not depend on its value; the verb
    // itself is compared separately.
    EXPECT_EQ(got[i].body.rfind(R"({"Control":{"proto":109,"build":)", 0), 0u);
    EXPECT_EQ(verb_of(got[i].body), cases[i].verb);
  }
}

TEST(TabVerb, RefusedWordsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A known flag can still leave an operation incomplete: `close --name x` is refused for its
  // missing `--tab`. A stray word such as `extra` is reported as an unknown flag.
  const std::vector<Case> cases = {
      {{"ls", "--tab", "x", "--tab", "y"}, "jiv mux tab: duplicate --tab\n"},
      {{"close", "--name", "x"}, "jiv mux tab close: needs --tab <sel> (bulk close: jiv mux workspace prune)\n"},
      {{"rename", "--tab", "2"}, "jiv mux tab rename: needs --tab <sel> and --name <s>\n"},
      {{"rename", "extra"}, "jiv mux tab: unknown flag: extra\n"},
      {{"move", "--tab", "2", "--to", "-1"}, "jiv mux tab: --to needs a number, got \"-1\"\n"},
      {{"ls", "--name"}, "jiv mux tab: --name needs a value\n"},
      {{"join", "--src", "1", "--at", "2"}, "jiv mux tab join: needs --src <sel> --at <pane> --dir <dir>\n"},
      {{"ls", "--force", "--force"}, "jiv mux tab: duplicate --force\n"},
  };
  // It listens on the default session, so a verb sent despite the refusal would reach it and be
  // counted.
  fakes::MuxServer server(mux() / "main.sock");
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mux", "tab"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = jiv_run(args);
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Not even a connection was opened: the words are checked in full before a server is contacted.
  EXPECT_EQ(server.connections(), 0u);
}

TEST(TabVerb, RepliesAreRenderedAndUnreachableServersNamed) {
  fakes::MuxServer server(mux() / "other.sock");
  // The first tab is active and has no name; the second has a name and no panes.
  server.push(fakes::mux_reply(
      R"({"TabList":{"tabs":[{"tab_id":5,"name":null,"pane_ids":[4,9],"active":true},{"tab_id":6,"name":"build","pane_ids":[],"active":false}]}})"));
  auto listed = jiv_run({"mux", "tab", "ls", "--server", "other"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // The star marks the active tab. A tab without a name is shown as a middle dot and its position,
  // here 1, and a tab without panes prints an empty list after `panes=`.
  EXPECT_EQ(listed.out, "* \u00b71 tab_id=5 panes=4,9\n  build tab_id=6 panes=\n");

  // The server's own error code, 7, is not the exit code; the program exits with 18. The session
  // comes from JIV_SERVER this time, not from a flag.
  server.push(fakes::mux_err(7, "nope"));
  auto refused = jiv_run({"mux", "tab", "ls", "--json"}, {{"JIV_SERVER", "other"}});
  EXPECT_EQ(refused.exit_code, 18);
  EXPECT_EQ(refused.err, "jiv mux: nope\n");
  EXPECT_EQ(refused.out, "");

  // The server hangs up without replying, which is reported with exit 1 and the advice to restart,
  // unlike a socket that can't be reached.
  server.push(fakes::mux_close());
  auto closed = jiv_run({"mux", "tab", "ls", "--server", "other"});
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.err,
            "jiv mux: no response from the server; it may predate v4 control verbs (this client speaks proto 109). "
            "Restart the server (jiv mux kill-server) and retry.\n");

  auto none = jiv_run({"mux", "tab", "ls"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err.rfind("jiv mux: cannot reach session \"main\": ", 0), 0u) << none.err;
  // A slash is not allowed in a session name. This is a usage error with exit 2, not the exit 1 of
  // an unreachable server.
  auto bad = jiv_run({"mux", "tab", "ls", "--server", "a/b"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "jiv mux: invalid session name: \"a/b\"\n");
}

TEST(StatsVerb, PrintsTheServersTouchFailuresAsTextOrJson) {
  const std::string stats =
      R"({"ServerStats":{"touch_emit_failures":3,"started_at":"2026-01-02T03:04:05Z","measured_at":"2026-01-02T04:00:00Z"}})";
  // Both servers give the same answer, so only the requests they received can show which one was
  // asked.
  fakes::MuxServer main(mux() / "main.sock", {fakes::mux_reply(stats)});
  fakes::MuxServer other(mux() / "other.sock", {fakes::mux_reply(stats)});
  auto text = jiv_run({"mux", "stats"}, {{"JIV_MUX_SESSION", std::nullopt}});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "touch emission failures: 3 (server instance since 2026-01-02T03:04:05Z; measured 2026-01-02T04:00:00Z)\n");
  // The JSON form adds the session name to what the server sent, here taken from JIV_MUX_SESSION.
  auto json = jiv_run({"mux", "stats", "--json"}, {{"JIV_MUX_SESSION", "other"}});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"session\":\"other\",\"touch_emit_failures\":3,\"started_at\":\"2026-01-02T03:04:05Z\",\"measured_at\":"
            "\"2026-01-02T04:00:00Z\"}\n");
  // A verb without fields travels as a bare JSON string, not as an object.
  EXPECT_EQ(verb_of(main.received().at(0).body), R"("ServerStats")");
  EXPECT_EQ(other.received().size(), 1u);
  // No socket file exists for this session, so the message ends with the system's text for a
  // missing file.
  auto none = jiv_run({"mux", "stats"}, {{"JIV_MUX_SESSION", "gone"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "jiv mux stats: cannot reach session \"gone\": No such file or directory\n");
}

// A listener that accepts nothing and whose queue is full: connecting times out.
int wedged_listener(const fs::path& path, std::vector<int>& held) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Even with a backlog of 0 the kernel may queue a connection or so, which is why the loop below
  // keeps connecting until one fails.
  EXPECT_EQ(::listen(fd, 0), 0);
  // The sockets are non-blocking, so connecting to a full queue fails at once and ends the loop; a
  // blocking connect would hang the test here.
  for (int i = 0; i < 8; ++i) {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      break;
    }
    // The queued clients have to stay open to keep the queue full; the caller closes them when the
    // listings are done.
    held.push_back(c);
  }
  return fd;
}

TEST(SessionListing, NamesEachSocketByWhatAProbeFound) {
  const fs::path m = mux();
  {
    // A socket file whose listener is gone.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (m / "dead.sock").c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file, and closing the descriptor does not remove it, so the path
    // stays with nobody behind it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // The `.store.sock` ending marks a file that is not a session, so "x" must not appear in either
  // listing.
  jiv::testing::write_file(m / "x.store.sock", "");
  fakes::MuxServer live(m / "live.sock", {fakes::mux_info("live", 1, 2, 0)});
  // 59 differs from the 109 this client speaks, so the live session is listed as an incompatible
  // wire although it answers the query.
  jiv::testing::write_file(m / "live.ver", "59");
  // Only the number before the colon is shown as the pid in the JSON listing.
  jiv::testing::write_file(m / "live.pid", "4242:99");
  std::vector<int> held;
  const int wedged = wedged_listener(m / "w.sock", held);

  auto text = jiv_run({"mux", "ls"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // The lines come in name order, one for each state: nobody listening, answering, and holding the
  // socket without accepting.
  EXPECT_EQ(text.out,
            "dead: stale\n"
            "live: 1 clients, 2 workspaces, 0 panes [incompatible wire - `jiv agents restart` auto-heals it]\n"
            "w: wedged (holds the socket but not accepting - `jiv mux kill-server w` recovers it)\n");
  EXPECT_EQ(live.received().at(0).variant, "Query");

  live.push(fakes::mux_info("live", 1, 2, 3));
  // With the version file now matching the client, the session is listed with `stale` false.
  jiv::testing::write_file(m / "live.ver", "109");
  auto json = jiv_run({"mux", "ls", "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // Each state has its own members: a live session shows its counts, version and pid, a wedged one
  // the path of its log, and a stale one nothing more.
  EXPECT_EQ(json.out,
            "[{\"session\":\"dead\",\"state\":\"stale\"},"
            "{\"session\":\"live\",\"state\":\"live\",\"clients\":1,\"squads\":2,\"panes\":3,\"stale\":false,"
            "\"wire_version\":109,\"pid\":4242},"
            "{\"session\":\"w\",\"state\":\"wedged\",\"log\":\"" +
                (m / "w.log").string() + "\"}]\n");
  // These must stay open until the second listing is done, or the session would no longer be
  // wedged.
  for (int c : held) ::close(c);
  ::close(wedged);
}

TEST(SessionListing, OnlyAFileNamedWithTheSocketExtensionIsASession) {
  const fs::path m = mux();
  // None of these has a listener, so each session found reads as stale.
  for (const char* file : {"a.b.sock", ".h.sock", ".sock", "x.sockets", "y.sock.bak", "z.store.sock", "sock", "a.ver"})
    jiv::testing::write_file(m / file, "");
  auto text = jiv_run({"mux", "ls"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // The session name is everything before the last `.sock`, so "a.b" and ".h" keep their dots. A
  // bare ".sock" has no name in front of the extension and is left out, as is the `.store.sock`
  // file.
  EXPECT_EQ(text.out, ".h: stale\na.b: stale\n");
}

TEST(SessionListing, AMuxDirectoryThatCannotBeReadIsARefusal) {
  // A file where the directory should be: no listing, the reason, exit 1.
  const fs::path file = mux() / "not-a-dir";
  jiv::testing::write_file(file, "");
  auto text = jiv_run({"mux", "ls"}, {{"JIV_MUX_DIR", file.string()}});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_EQ(text.err, "jiv: cannot read " + file.string() + ": Not a directory\n");
  // A directory that does not exist yet holds no sessions.
  auto missing = jiv_run({"mux", "ls"}, {{"JIV_MUX_DIR", (mux() / "nowhere").string()}});
  // Unlike the unreadable path above, a missing directory is a normal start and exits 0.
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "no sessions\n");
}

TEST(SessionListing, AnEmptyMuxDirectoryHasNoSessions) {
  auto text = jiv_run({"mux", "ls"});
  EXPECT_EQ(text.out, "no sessions\n");
  auto json = jiv_run({"mux", "ls", "--json"});
  // The JSON form stays valid JSON when there is nothing to list: an empty array, not the
  // sentence.
  EXPECT_EQ(json.out, "[]\n");
}

}  // namespace
}  // namespace jiv::mux_cli
