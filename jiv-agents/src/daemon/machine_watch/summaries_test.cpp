/*
 * Checks the summaries built from process rows: the commonest command names, the parents with the
 * most children, and the trouble found among mux servers. The first two need only made-up rows.
 * The server checks compare a lease in a sidecar file beside the socket with live processes, so
 * those tests fork real children, write their pids and start times into the sidecar, and pass rows
 * that carry the same pids. A child must be alive when its start time is read, and is killed and
 * reaped when its object goes out of scope.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "daemon/machine_watch/probe.h"
#include "os/process_proof/process_proof.h"

namespace probe = jiv::machine_sample::probe;
namespace t = jiv::testing;
using jiv::json_text::Json;
using probe::ProcRow;

namespace {

ProcRow summary_row(std::uint32_t pid, std::uint32_t ppid, std::string command) {
  ProcRow r;
  r.pid = pid;
  r.ppid = ppid;
  r.state = 'S';
  r.command = std::move(command);
  return r;
}

// A real child that stands in for a server or an owner, ended with the test.
class SleepingChild {
 public:
  // The child leaves through _exit if exec fails, so it never runs the test program's exit
  // handlers or flushes its copied output buffers.
  SleepingChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  // A copy would hold the same pid and signal it a second time, when it may already belong to
  // another process.
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;
  ~SleepingChild() { end(); }
  // May be called early and again by the destructor, since the pid is set to -1 once the child is
  // reaped. The guard also covers a failed fork: kill with -1 would signal every process the user
  // may signal. Waiting matters because an unreaped child would still hold its pid.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  std::uint64_t birth() const {
    // The start time is readable once the child exists; it is read the way the lease check reads it.
    std::optional<std::uint64_t> b;
    (void)t::eventually([&] { return (b = jiv::process_proof::process_start_time(pid())).has_value(); });
    // Falls back to 0 when no start time could be read in time.
    return b.value_or(0);
  }

 private:
  pid_t pid_ = -1;
};

// Writes the lease as JSON next to the socket, under the same stem: a.sock gets a.owner. The
// owner's pid and start time are passed separately so a test can pair a living pid with a start
// time that is not its own.
void write_owner(const std::filesystem::path& socket, const SleepingChild& server, std::uint32_t owner_pid,
                 std::uint64_t owner_birth, const std::string& session) {
  Json doc = Json::object();
  doc["server_pid"] = server.pid();
  doc["server_birth"] = server.birth();
  doc["owner_pid"] = owner_pid;
  doc["owner_birth"] = owner_birth;
  doc["owner_session"] = session;
  auto sidecar = socket;
  sidecar.replace_extension("owner");
  t::write_file(sidecar, doc.dump());
}

std::string server_line(const std::filesystem::path& socket) { return "/usr/local/bin/jiv --server " + socket.string(); }

}  // namespace

// The name is the last path part of the command's first word, so /usr/bin/zsh and zsh count
// together while -zsh stays apart. A path ending in a slash and a blank command give no name and
// drop out. Of the three node rows two have parent 500, which is therefore the one shown. Equal
// counts sort by byte value, which puts -zsh before Zed and Zed before apple.
TEST(TopNames, NamesCountsParentsAndOrder) {
  const std::vector<ProcRow> rows = {
      summary_row(10, 1, "/usr/bin/zsh -l"), summary_row(11, 1, "-zsh"), summary_row(12, 1, "zsh"),
      summary_row(20, 500, "node a.js"),    summary_row(21, 400, "node b.js"), summary_row(22, 500, "/opt/node"),
      summary_row(30, 7, "Zed"),            summary_row(31, 7, "apple"),     summary_row(40, 7, "/tmp/dir/ --x"),
      summary_row(41, 7, "   "),            summary_row(42, 7, ""),
  };
  const Json got = probe::top_name_rows(rows);
  const Json want = Json::parse(R"([
    {"name":"node","count":3,"ppid":500},
    {"name":"zsh","count":2,"ppid":1},
    {"name":"-zsh","count":1,"ppid":1},
    {"name":"Zed","count":1,"ppid":7},
    {"name":"apple","count":1,"ppid":7}])");
  EXPECT_EQ(got, want) << got.dump();
  // The key order is part of the shared form.
  EXPECT_EQ(got[0].dump(), R"({"name":"node","count":3,"ppid":500})");
}

TEST(TopNames, ParentTieGoesToTheLowestPidAndTheEleventhNameIsDropped) {
  // Each parent has one row here, so the lower pid wins although it comes second.
  const Json tie = probe::top_name_rows({summary_row(1, 500, "node"), summary_row(2, 400, "node")});
  EXPECT_EQ(tie[0]["ppid"], 400);

  std::vector<ProcRow> rows;
  // Eleven names, a to k, with one row each: the tie is settled by name, so k is the one cut.
  for (char c = 'a'; c <= 'k'; ++c) rows.push_back(summary_row(static_cast<std::uint32_t>(c), 1, std::string(1, c)));
  const Json ten = probe::top_name_rows(rows);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[9]["name"], "j");
  EXPECT_EQ(probe::top_name_rows({}), Json::array());
}

// Children are counted per row, not per distinct pid: pid 200 appears twice under 100, which makes
// three with 201. A parent with no row of its own, such as 0 or 999, is still listed, with
// unavailable as its command. Equal counts go by ascending pid.
TEST(TopParents, CountsEveryRowAndNamesTheParent) {
  const std::vector<ProcRow> rows = {
      summary_row(100, 0, "init-like"),   summary_row(200, 100, "shell"), summary_row(201, 100, "shell2"),
      summary_row(300, 200, "child a"),   summary_row(301, 200, "child b"), summary_row(400, 999, "orphan"),
      summary_row(200, 100, "shell later"),  // the later row of a pid names it
  };
  const Json got = probe::top_parent_rows(rows);
  const Json want = Json::parse(R"([
    {"pid":100,"children":3,"command":"init-like"},
    {"pid":200,"children":2,"command":"shell later"},
    {"pid":0,"children":1,"command":"unavailable"},
    {"pid":999,"children":1,"command":"unavailable"}])");
  EXPECT_EQ(got, want) << got.dump();

  std::vector<ProcRow> many;
  // Twelve parents with one child each: the tie leaves pids 1 to 10 and drops 11 and 12.
  for (std::uint32_t p = 1; p <= 12; ++p) many.push_back(summary_row(1000 + p, p, "x"));
  const Json capped = probe::top_parent_rows(many);
  ASSERT_EQ(capped.size(), 10u);
  EXPECT_EQ(capped[0]["pid"], 1);
  EXPECT_EQ(capped[9]["pid"], 10);
}

// Neither row is a server: the first is jiv without the --server flag, the second has the flag but
// another program's name.
TEST(MuxIssues, NoServersNoIssues) {
  EXPECT_EQ(probe::mux_server_issues({}), Json::array());
  EXPECT_EQ(probe::mux_server_issues({summary_row(5, 1, "jiv mux list"), summary_row(6, 1, "tmux --server x")}),
            Json::array());
}

TEST(MuxIssues, DuplicateSocketShowsEachServersSession) {
  const auto dir = t::tree() / "mux-dup";
  const auto socket = dir / "a.sock";
  SleepingChild first, second, owner;
  write_owner(socket, first, owner.pid(), owner.birth(), "lead-1");
  // The second server has no sidecar of its own: the one beside the socket names the first.
  const std::vector<ProcRow> rows = {summary_row(first.pid(), 1, server_line(socket)),
                                     summary_row(second.pid(), 1, server_line(socket))};
  const Json got = probe::mux_server_issues(rows);
  // Lease issues come before duplicates. The first server raises none, as its lease matches and
  // its owner lives.
  ASSERT_EQ(got.size(), 2u) << got.dump();
  // The sidecar names the first server, so for the second it is unproven.
  EXPECT_EQ(got[0]["kind"], "owner_unknown");
  EXPECT_EQ(got[0]["pid"], second.pid());
  EXPECT_FALSE(got[0].contains("owner_session"));
  const Json& dup = got[1];
  EXPECT_EQ(dup["kind"], "duplicate_socket_servers");
  EXPECT_EQ(dup["socket"], socket.string());
  ASSERT_EQ(dup["servers"].size(), 2u);
  EXPECT_EQ(dup["servers"][0]["owner_session"], "lead-1");
  // In the duplicate entry an unproven session is an explicit null, while the owner_unknown entry
  // leaves the key out.
  EXPECT_EQ(dup["servers"][1]["owner_session"], nullptr);
  EXPECT_EQ(dup["servers"][1]["command"], server_line(socket));
}

TEST(MuxIssues, DuplicatesWithoutSidecarsComeAloneInSocketOrder) {
  // Servers are matched on their command lines only; no sidecar means no lease issue.
  const std::vector<ProcRow> rows = {summary_row(7, 1, "jiv --server /s/z.sock"), summary_row(8, 1, "jiv --server /s/a.sock"),
                                     summary_row(9, 1, "jiv --server '/s/z.sock'"), summary_row(10, 1, "jiv --server /s/a.sock"),
                                     summary_row(11, 1, "jiv --server /s/m.sock")};
  // The z socket is seen first but a is listed first, so groups sort by path and servers keep
  // their row order within a group. Quotes are stripped to match sockets, yet the reported command
  // keeps them. The m socket has a single server and is not reported.
  const Json got = probe::mux_server_issues(rows);
  const Json want = Json::parse(R"([
    {"kind":"duplicate_socket_servers","socket":"/s/a.sock","servers":[
      {"pid":8,"owner_session":null,"command":"jiv --server /s/a.sock"},
      {"pid":10,"owner_session":null,"command":"jiv --server /s/a.sock"}]},
    {"kind":"duplicate_socket_servers","socket":"/s/z.sock","servers":[
      {"pid":7,"owner_session":null,"command":"jiv --server /s/z.sock"},
      {"pid":9,"owner_session":null,"command":"jiv --server '/s/z.sock'"}]}])");
  EXPECT_EQ(got, want) << got.dump();
}

TEST(MuxIssues, OwnerGoneOrReplacedIsDeadAndAnUnusableSidecarIsUnknown) {
  const auto dir = t::tree() / "mux-owner";
  SleepingChild replaced_server, gone_server, bad_server, owner, gone_owner;
  const auto replaced = dir / "r.sock", gone = dir / "g.sock", bad = dir / "u.sock";
  // The owner pid lives, but began at another time: the lease's owner was replaced.
  write_owner(replaced, replaced_server, owner.pid(), owner.birth() + 3'600'000'000ull, "sess-r");
  write_owner(gone, gone_server, gone_owner.pid(), gone_owner.birth(), "sess-g");
  // Ended only after its pid and start time are in the sidecar, since neither can be read
  // afterwards. The reaping in end makes the pid truly gone.
  gone_owner.end();
  // The path is copied before its extension is changed, because bad must still name the socket in
  // the rows below.
  t::write_file(std::filesystem::path(bad).replace_extension("owner"), "not json");
  const std::vector<ProcRow> rows = {summary_row(replaced_server.pid(), 1, server_line(replaced)),
                                     summary_row(gone_server.pid(), 1, server_line(gone)),
                                     summary_row(bad_server.pid(), 1, server_line(bad))};
  const Json got = probe::mux_server_issues(rows);
  // A lease that can be read but whose owner is gone or replaced still names its session; one that
  // cannot be read gives owner_unknown with no session key.
  const Json want = Json::array({
      Json{{"kind", "dead_owner"}, {"socket", replaced.string()}, {"pid", replaced_server.pid()},
           {"owner_session", "sess-r"}, {"command", server_line(replaced)}},
      Json{{"kind", "dead_owner"}, {"socket", gone.string()}, {"pid", gone_server.pid()},
           {"owner_session", "sess-g"}, {"command", server_line(gone)}},
      Json{{"kind", "owner_unknown"}, {"socket", bad.string()}, {"pid", bad_server.pid()},
           {"command", server_line(bad)}},
  });
  EXPECT_EQ(got, want) << got.dump();
  // Position 1 is right after the opening brace, so kind must be the first key written.
  EXPECT_EQ(got[0].dump().find("\"kind\""), 1u);
}

// The counterpart to the dead owners: server and owner both match their recorded pid and start
// time, so the list is empty and not merely free of dead_owner.
TEST(MuxIssues, LiveOwnerRaisesNothing) {
  const auto socket = t::tree() / "mux-live" / "l.sock";
  SleepingChild server, owner;
  write_owner(socket, server, owner.pid(), owner.birth(), "sess-l");
  EXPECT_EQ(probe::mux_server_issues({summary_row(server.pid(), 1, server_line(socket))}), Json::array());
}
