/*
 * Checks the kill-server logic piece by piece: the report and refusal texts, the identity check on
 * a pid, the escalation to signals, and the sorting of listed sessions. The escalation tests leave
 * a socket file that nobody listens on, most of them write a pid file beside it, and then they
 * look at the returned path, the message and the files left behind. Real forked children play the
 * holders, and the tests must reap them, since an unreaped child stays a zombie that still holds
 * its pid. The selector tests start no process: they build rows in memory and follow them through
 * `selection_row`, `partition` and `kill_list`.
 */
#include "mux/cli/kill_policy.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/session/session.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_cli::kill_policy {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// A socket file no one listens on: bound, then its listener closed.
fs::path dead_socket(const std::string& name) {
  // Closing the descriptor does not unlink the path, so the file stays and a connection to it is
  // refused.
  const fs::path p = tree() / name;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and `a` starts out zeroed, so the path stays
  // terminated.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  return p;
}

// A child that sleeps until it is signalled; reaped by the caller.
pid_t sleeper() {
  // The child leaves by `_exit`, so it never runs the test program's exit handlers or flushes
  // buffers copied from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

// With `WNOHANG`, 0 means the child has not ended. Once it has, this call reaps it, so a later
// `waitpid` on the same pid fails. It works only for children of this process.
bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(KillPolicy, SnapshotJsonKeepsItsKeyOrderAndNullsWhatIsAbsent) {
  // The initialiser follows the struct's order, with the name second, while the JSON puts
  // `child_pid` and `keeper_pid` before the name: 42 is the child here.
  EXPECT_EQ(snapshot_json({7, std::nullopt, 42, std::nullopt, std::nullopt}),
            R"({"pane_id":7,"child_pid":42,"keeper_pid":null,"name":null,"session_id":null})");
  EXPECT_EQ(snapshot_json({1, "w", 2, 3, "ses_a"}),
            R"({"pane_id":1,"child_pid":2,"keeper_pid":3,"name":"w","session_id":"ses_a"})");
}

TEST(KillPolicy, TheUnkeptRefusalListsEveryPaneAndNamesTheFix) {
  EXPECT_EQ(
      unkept_refusal("w", {{3, "build", 11, std::nullopt, {}}, {4, std::nullopt, std::nullopt, std::nullopt, {}}}),
      "session \"w\" hosts 2 unkept pane(s); killing the server ends them:\n"
      "  pane 3 child 11 (build)\n"
      "  pane 4 child ? (unnamed)\n"
      "end them deliberately with: jiv mux kill-server w --end-unkept");
}

TEST(KillPolicy, TheRefusalBlockQuotesEveryPathForTheShell) {
  // The quote in the path is the point: inside single quotes it must close the quoting, add an
  // escaped quote and reopen, so `it's` becomes `'it'\''s'`. The side files share the stem and
  // need the same care.
  const fs::path s = "/tmp/it's/w.sock";
  const auto out = refusal("ctx", "why", s);
  EXPECT_EQ(out.path, KillPath::unrecoverable);
  EXPECT_EQ(out.message,
            "jiv: ctx\njiv: why\n     next: kill -9 $(lsof -t -U '/tmp/it'\\''s/w.sock') 2>/dev/null; rm -f "
            "'/tmp/it'\\''s/w.sock' '/tmp/it'\\''s/w.ver' '/tmp/it'\\''s/w.pid' '/tmp/it'\\''s/w.owner' "
            "'/tmp/it'\\''s/w.visible.json'\n     then: jiv doctor update && jiv agents restart && jiv");
  // The byte 0xFF cannot occur in UTF-8, so it comes out as the three bytes of U+FFFD.
  EXPECT_EQ(shell_quote("a\xff"), "'a\xEF\xBF\xBD'");
}

TEST(KillPolicy, IdentityMismatchNeedsARecordedStartAndALiveProcess) {
  const auto self = static_cast<uint32_t>(::getpid());
  const auto start = process_proof::process_start_time(self);
  ASSERT_TRUE(start);
  // The child is reaped before the checks, because a zombie would still hold the pid and the last
  // case needs a pid without a process.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_FALSE(identity_mismatch(self, std::nullopt));
  EXPECT_FALSE(identity_mismatch(self, *start));
  // The recorded start is moved earlier than the real one, as it would be if the pid had passed to
  // a newer process.
  EXPECT_TRUE(identity_mismatch(self, *start - 3'600'000'000ull));
  EXPECT_FALSE(identity_mismatch(static_cast<uint32_t>(gone), *start - 3'600'000'000ull)) << "no process, no mismatch";
}

TEST(KillPolicy, ASocketNoOneListensOnIsCleanedUpAsStale) {
  const fs::path s = dead_socket("st.sock");
  write_file(mux_session::side_file(s, "ver"), "109");
  // No pid file is written, and `escalate` refuses without one, so a `stale_socket` result shows
  // that the dead socket was recognised before the signal road was needed.
  const auto out = kill_server_inner("st", s);
  EXPECT_EQ(out.path, KillPath::stale_socket);
  EXPECT_EQ(out.message, "removed stale socket for session \"st\" (server was dead)");
  EXPECT_FALSE(fs::exists(s));
  EXPECT_FALSE(fs::exists(mux_session::side_file(s, "ver")));
}

TEST(KillPolicy, APidFileThatCannotNameAHolderRefusesWithoutASignal) {
  const fs::path s = dead_socket("np.sock");
  const fs::path pid_file = mux_session::side_file(s, "pid");
  // The four cases are no pid file (the empty text removes it), pid 1, this test's own pid, and
  // text that does not parse. Signalling either of the two real pids would hit init or the caller
  // itself.
  for (const std::string& text : {std::string(), std::string("1"), std::to_string(::getpid()), std::string("x:y")}) {
    if (text.empty())
      fs::remove(pid_file);
    else
      write_file(pid_file, text);
    const auto out = escalate("np", s, "session \"np\" did not shut down in time");
    EXPECT_EQ(out.path, KillPath::unrecoverable) << text;
    // Only the first two lines are compared; the recovery lines after them have their own test.
    EXPECT_EQ(out.message.substr(0, out.message.find("\n     next")),
              "jiv: session \"np\" did not shut down in time\njiv: no usable pid sidecar at " + pid_file.string() +
                  " (missing, unparseable, init, or this process), so the holder cannot be signalled by name.")
        << text;
    // The loop uses one socket for all four cases, so it must survive each refusal.
    EXPECT_TRUE(fs::exists(s)) << "nothing is removed on a refusal";
  }
}

TEST(KillPolicy, AReusedPidIsNeverSignalled) {
  const fs::path s = dead_socket("ru.sock");
  const pid_t child = sleeper();
  const auto start = process_proof::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(start);
  const fs::path pid_file = mux_session::side_file(s, "pid");
  // The pid file reads `pid:start`. The pid is that of a live child, but the start is wrong, so
  // only the start time can keep the child from being signalled.
  write_file(pid_file, std::to_string(child) + ":" + std::to_string(*start - 3'600'000'000ull));
  const auto out = escalate("ru", s, "ctx");
  EXPECT_EQ(out.path, KillPath::unrecoverable);
  EXPECT_NE(out.message.find("jiv: the pid sidecar at " + pid_file.string() + " names process " +
                             std::to_string(child) + ", but its recorded start time no longer matches"),
            std::string::npos)
      << out.message;
  // The child must still be running here; as this check then reaps nothing, the kill and wait that
  // follow still have a child to act on.
  EXPECT_TRUE(alive(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(KillPolicy, AHolderIsEndedBySigtermAndItsFilesRemoved) {
  const fs::path s = dead_socket("tm.sock");
  const pid_t child = sleeper();
  const auto start = process_proof::process_start_time(static_cast<uint32_t>(child));
  ASSERT_TRUE(start);
  write_file(mux_session::side_file(s, "pid"), std::to_string(child) + ":" + std::to_string(*start));
  // Nobody reaps the child while `escalate` runs, so after SIGTERM it is a zombie that still holds
  // its pid. The `sigterm` result therefore depends on a zombie counting as gone; otherwise the
  // wait would run out and SIGKILL would follow.
  const auto out = escalate("tm", s, "ctx");
  EXPECT_EQ(out.path, KillPath::sigterm) << out.message;
  EXPECT_EQ(out.message, "killed session \"tm\" (SIGTERM after the control channel timed out)");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  for (const auto& f : mux_session::session_files(s)) EXPECT_FALSE(fs::exists(f)) << f;
}

TEST(KillPolicy, AHolderAlreadyGoneLeavesOnlyItsFilesToRemove) {
  const fs::path s = dead_socket("gn.sock");
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The pid is written without a start time, which is accepted. As the child is already reaped,
  // there is nothing to signal, and the result is a stale socket, not a SIGTERM.
  write_file(mux_session::side_file(s, "pid"), std::to_string(child));
  const auto out = escalate("gn", s, "ctx");
  EXPECT_EQ(out.path, KillPath::stale_socket);
  EXPECT_EQ(out.message, "removed stale socket for session \"gn\" (server was dead)");
  EXPECT_FALSE(fs::exists(s));
}

SessionRow row(std::string name, Probe::Kind kind, std::optional<uint32_t> wire, uint32_t panes = 0) {
  SessionRow r{std::move(name), Probe{kind, 0, 1, panes, "boom"}, wire, std::nullopt, {}};
  // The socket path matters for wedged rows: session "d" gets `d.sock` here and is expected to
  // report `d.log` beside it.
  r.socket = tree() / (r.name + ".sock");
  return r;
}

TEST(KillSelector, SelectionRowsFollowTheWireThreshold) {
  using K = Probe::Kind;
  struct Case {
    SessionRow in;
    LsRow want;
  };
  // A live server is stale below wire 60 or with no recorded wire: 59 is stale, 60 is not. Other
  // states are never marked stale, even "f" with wire 20. The pane count survives only on live
  // rows, so the 4 given to "d" and "e" becomes 0, and only the wedged row names a log.
  const std::vector<Case> cases = {
      {row("a", K::Live, 59, 2), {"a", "live", std::nullopt, 2, true}},
      {row("b", K::Live, 60, 1), {"b", "live", std::nullopt, 1, false}},
      {row("c", K::Live, std::nullopt), {"c", "live", std::nullopt, 0, true}},
      {row("d", K::Wedged, 109, 4), {"d", "wedged", (tree() / "d.log").string(), 0, false}},
      {row("e", K::Unprobeable, std::nullopt, 4), {"e", "unprobeable", std::nullopt, 0, false}},
      {row("f", K::Stale, 20), {"f", "stale", std::nullopt, 0, false}},
  };
  for (const auto& c : cases) {
    const auto got = selection_row(c.in);
    ASSERT_TRUE(got) << c.in.name;
    EXPECT_EQ(*got, c.want) << c.in.name;
  }
}

TEST(KillSelector, ThePartitionDecidesWhatEachFlagStops) {
  // "z" stands before "a" to show that classes are sorted by name. Stale rows split on their
  // panes: 0 makes "a" and "z" idle, while 3 spares "y".
  const std::vector<LsRow> rows = {{"z", "live", {}, 0, true},         {"y", "live", {}, 3, true},
                                   {"x", "live", {}, 1, false},        {"a", "live", {}, 0, true},
                                   {"w", "wedged", "w.log", 0, false}, {"u", "unqueryable", {}, 0, false}};
  const auto p = partition(rows);
  auto names = [](const std::vector<LsRow>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.session);
    return out;
  };
  EXPECT_EQ(names(p.stale_idle), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(names(p.spared), std::vector<std::string>{"y"});
  EXPECT_EQ(names(p.healthy), std::vector<std::string>{"x"});
  EXPECT_EQ(names(p.wedged), std::vector<std::string>{"w"});
  EXPECT_EQ(names(p.other), std::vector<std::string>{"u"});
  EXPECT_EQ(kill_list(p, false), (std::vector<std::string>{"a", "z"}));
  // The list runs class by class, stale idle, spared, then healthy, and is not sorted as a whole,
  // so "y" comes before "x". The wedged and other rows stay out even under `--all`.
  EXPECT_EQ(kill_list(p, true), (std::vector<std::string>{"a", "z", "y", "x"}));
}

}  // namespace
}  // namespace jiv::mux_cli::kill_policy
