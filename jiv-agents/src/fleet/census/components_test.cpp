/*
 * Checks the keeper census and the store-keeper cycle against listeners played by the test and,
 * near the end, against a real worker process. Seat answers from a script on its own thread and
 * records the request tags, so a test can check what was asked as well as what came back. Rows
 * mostly come from proc(), which pairs an invented command line with a live pid of this user,
 * because the census drops processes it cannot show to be the caller's. Sockets and program files
 * live under testing::tree(), and the programs' write times settle the verdict where a keeper's
 * answer does not.
 */
#include "fleet/census/components.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "protocol/keeper_frame/keeper_frame.h"

namespace jiv::census::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = json_text::Json;

// A keeper seat played by the test: it reads one request frame per connection
// and answers with the bytes its script gives for that request's tag (nothing
// at all for an empty script: a keeper that never answers).
class Seat {
 public:
  using Script = std::function<std::string(uint8_t tag)>;
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if serve() has not yet run. The thread holds `this`, so a Seat must stay where
  // it was built.
  Seat(fs::path path, Script script) : path_(std::move(path)), script_(std::move(script)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    EXPECT_EQ(::listen(listener_, 8), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~Seat() {
    // The order matters: the flag ends serve(), the join waits for it, and only then is the
    // listener closed, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    // With an error code, remove does not throw if the path cannot be removed.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  std::string sock() const { return path_.string(); }
  /// The request tags read so far, in order.
  std::vector<uint8_t> tags() const {
    // serve() appends from its own thread, so the list is copied out under the lock.
    std::lock_guard lock(mu_);
    return tags_;
  }

 private:
  void serve() {
    // Handles one connection at a time; others wait in the listen backlog.
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms limit lets an idle thread notice stop_ soon, which keeps the destructor's join
      // short.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) continue;
      unsigned char head[5];
      // A request without a body is just these five bytes, the tag first. A client that connects
      // and leaves without sending, as one refusing the peer's user does, gives fewer bytes and
      // leaves no tag behind.
      if (::recv(c, head, 5, MSG_WAITALL) == 5) {
        {
          std::lock_guard lock(mu_);
          // Recorded before the reply is sent, so a client that has its answer will find its tag
          // in tags().
          tags_.push_back(head[0]);
        }
        std::string reply = script_(head[0]);
        if (reply.empty()) {
          // Never answers: holds the connection until the asker gives up.
          pollfd q{c, POLLIN, 0};
          ::poll(&q, 1, 3000);
        } else {
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  fs::path path_;
  Script script_;
  int listener_ = -1;
  // Written by the destructor's thread and read by serve(), hence atomic.
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<uint8_t> tags_;
  std::thread thread_;
};

// Gives the same frame whatever was asked; `tag` is the answer's tag, not the request's. The
// captures are copies because the script outlives this call.
Seat::Script answers(uint8_t tag, std::string body) {
  return [tag, body](uint8_t) { return pane_keeper::encode(tag, body); };
}

fs::path sock_path(const std::string& name) { return testing::tree() / (name + ".sock"); }

// A worker program file written well before "now" (an old binary) or just now.
std::string worker(bool rewritten_now) {
  // Two directories let the old and the new program both carry the exact file name the census
  // looks for.
  fs::path dir = testing::tree() / (rewritten_now ? "new" : "old");
  fs::create_directories(dir);
  fs::path p = dir / "jiv-agents-worker";
  testing::write_file(p, "x");
  // A year back puts the file well before the start that proc() implies by default, one hour ago,
  // whereas a file written just now falls after that start. The two therefore lead to opposite
  // verdicts when the start time decides.
  if (!rewritten_now) fs::last_write_time(p, fs::last_write_time(p) - 24h * 365);
  return p.string();
}

// Fills just the fields that keeper_rows_from reads: the pid for the ownership check, the elapsed
// seconds for the start, and the command for everything else.
ProcRow proc(uint32_t pid, std::string command, uint64_t elapsed = 3600) {
  ProcRow r;
  r.pid = pid;
  r.elapsed_secs = elapsed;
  r.command = std::move(command);
  return r;
}

// The test's own pid is sure to be alive and to belong to this user, so rows carrying it pass the
// ownership check.
const uint32_t kMe = static_cast<uint32_t>(::getpid());

TEST(KeeperRows, TheRoleFlagsNameTheComponentAndTheFirstWordMustBeTheWorker) {
  const std::string w = worker(false);
  // One seat serves all the cases, so its tags add up across them and can be compared once at the
  // end.
  Seat seat(sock_path("k"), answers(5, R"({"drift":"fresh","graph":"/g/graph.db"})"));
  struct Case {
    std::string command;
    const char* component;  ///< nullptr: not a keeper
    Json name;
    const char* evidence;
  } cases[] = {
      {w + " --store-keeper --sock " + seat.sock() + " --graph /x", "store-keeper", seat.sock(), "build self-report"},
      {w + " --keeper --session s1 --sock " + seat.sock(), "thread-keeper", "s1", "build self-report"},
      {w + " --pane --sock " + seat.sock() + " --session s2", "pane-keeper", "s2", "build self-report"},
      {w + " --stream", "pane-keeper", nullptr, "argv declares no socket"},
      // The first flag of the three wins.
      {w + " --pane --store-keeper", "pane-keeper", nullptr, "argv declares no socket"},
      {"jiv-agents-worker --keeper", "thread-keeper", nullptr, "argv declares no socket"},
      {w + "-old --pane --sock " + seat.sock(), nullptr, nullptr, ""},
      {"/usr/bin/env " + w + " --pane", nullptr, nullptr, ""},
      // A process whose arguments could not be read carries its short name.
      {"jiv-agents-work", nullptr, nullptr, ""},
  };
  // Cases with no socket must still give a row when the program matches; they are simply never
  // asked, so they leave no tag on the seat.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto rows = keeper_rows_from({proc(kMe, c.command)});
    if (!c.component) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["component"], c.component);
    EXPECT_EQ(rows[0]["name"], c.name);
    EXPECT_EQ(rows[0]["evidence"], c.evidence);
    EXPECT_EQ(rows[0]["pid"], kMe);
  }
  // Store keepers are asked for their status (3), the others to identify (4).
  EXPECT_EQ(seat.tags(), (std::vector<uint8_t>{3, 4, 4}));
}

TEST(KeeperRows, TheKeepersOwnReportDecidesThenItsStartAgainstTheBinary) {
  const std::string old_bin = worker(false), new_bin = worker(true);
  // Valid JSON as a whole, 2 MiB of an empty object padded with spaces, so nothing but its size
  // can fail it: cut at 1 MiB it has lost its closing brace.
  std::string big(2u << 20, ' ');
  big.front() = '{';
  big.back() = '}';
  // The first two cases pair a report with the binary whose time points the other way: "fresh"
  // with a file newer than the process, "drifted" with an older one. They pass only if the report
  // outranks the comparison.
  struct Case {
    const char* what;
    Seat::Script script;
    std::string binary;
    uint64_t elapsed;
    const char* verdict;
    const char* evidence;
  } cases[] = {
      {"fresh", answers(5, R"({"drift":"fresh"})"), new_bin, 3600, "current", "build self-report"},
      {"drifted", answers(5, R"({"drift":"drifted"})"), old_bin, 3600, "stale", "build self-report"},
      {"unknown, binary rewritten since", answers(5, R"({"drift":"unknown"})"), new_bin, 3600, "stale",
       "predates build self-report"},
      {"no drift, binary older", answers(5, "{}"), old_bin, 3600, "current",
       "started at-or-after the binary was written"},
      {"unknown, binary gone", answers(5, R"({"drift":"unknown"})"),
       (testing::tree() / "gone" / "jiv-agents-worker").string(), 3600,
       "current", "started at-or-after the binary was written"},
      {"wrong tag", answers(6, R"({"drift":"fresh"})"), old_bin, 3600, "unknown", "no Identify answer"},
      {"bad JSON", answers(5, "{drift"), old_bin, 3600, "unknown", "no Identify answer"},
      {"over 1 MiB", answers(5, big), old_bin, 3600, "unknown", "no Identify answer"},
      {"short header", [](uint8_t) { return std::string("\x05\x01", 2); }, old_bin, 3600, "unknown",
       "no Identify answer"},
      {"never answers", [](uint8_t) { return std::string(); }, old_bin, 3600, "unknown", "no Identify answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The path is the same in every round; this works because the previous Seat has removed its
    // socket file before the next one binds.
    Seat seat(sock_path("id"), c.script);
    auto rows = keeper_rows_from({proc(kMe, c.binary + " --pane --sock " + seat.sock(), c.elapsed)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["verdict"], c.verdict);
    EXPECT_EQ(rows[0]["evidence"], c.evidence);
    EXPECT_EQ(rows[0]["sock"], seat.sock());
  }
}

TEST(KeeperRows, StartIsSecondsWithAFractionAndTheGraphComesFromTheStoreKeepersAnswer) {
  const std::string w = worker(false);
  Seat seat(sock_path("g"), answers(5, R"({"drift":"fresh","graph":"/g/graph.db"})"));
  // Taken before the rows are built, so the census's own clock reading cannot be earlier unless
  // the system clock is set back.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The graph in argv differs from the one in the answer, so the row shows which of the two was
  // used.
  auto rows = keeper_rows_from({proc(kMe, w + " --store-keeper --sock " + seat.sock() + " --graph /argv/graph.db", 90),
                                proc(kMe, w + " --pane --sock " + seat.sock() + " --session s")});
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0]["started_at"].is_number_float());
  // The process is said to be 90 s old, so its start lies just after `before` - 90; one second is
  // allowed below and a minute above for a slow run.
  EXPECT_GE(rows[0]["started_at"].get<double>(), before - 90 - 1);
  EXPECT_LE(rows[0]["started_at"].get<double>(), before - 90 + 60);
  EXPECT_EQ(rows[0]["graph"], "/g/graph.db");
  std::vector<std::string> keys;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  // graph stands before sock because keeper_rows_from adds them to row()'s nine keys in that
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "pid", "name", "exe", "started_at", "verdict", "evidence",
                                            "on_restart", "survives", "graph", "sock"}));
  EXPECT_EQ(rows[0]["exe"], w);
  // A pane keeper's answer never names a graph for its row.
  EXPECT_FALSE(rows[1].contains("graph"));
}

TEST(KeeperRows, ASecondKeeperOnOneSocketIsFlaggedAndBothKeepTheirVerdicts) {
  const std::string w = worker(false);
  // A second live pid is needed that differs from the test's own; the parent serves, provided it
  // runs as the same user.
  const uint32_t parent = static_cast<uint32_t>(::getppid());
  Seat seat(sock_path("dup"), [](uint8_t) { return pane_keeper::encode(5, R"({"drift":"drifted"})"); });
  Seat other(sock_path("other"), answers(5, R"({"drift":"fresh"})"));
  // The keeper on the other socket sits between the two that share one, so the note must follow
  // the socket path and not mere position in the table.
  auto rows = keeper_rows_from({proc(kMe, w + " --pane --sock " + seat.sock()),
                                proc(kMe, w + " --pane --sock " + other.sock()),
                                proc(parent, w + " --pane --sock " + seat.sock())});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["evidence"], "build self-report");
  EXPECT_EQ(rows[1]["evidence"], "build self-report");
  // The note names the first row's pid, since the seat goes to whichever keeper the table lists
  // first.
  EXPECT_EQ(rows[2]["evidence"], "build self-report; duplicate keeper on " + seat.sock() + " (seat held by pid " +
                                     std::to_string(kMe) + ")");
  EXPECT_EQ(rows[0]["verdict"], "stale");
  EXPECT_EQ(rows[2]["verdict"], "stale");
  EXPECT_EQ(rows[2]["pid"], parent);
}

TEST(KeeperRows, AnotherUsersProcessOrPeerIsNeverTrusted) {
  Seat seat(sock_path("peer"), answers(5, R"({"drift":"fresh"})"));
  // Shows first that the seat answers normally, so the refusal below can only come from the user
  // check.
  ASSERT_TRUE(frame_round_trip(seat.sock(), 4, 5));
  // The listener is this user: asked to be another user's, it is not believed.
  EXPECT_FALSE(frame_round_trip(seat.sock(), 4, 5, ::getuid() + 1));
  // Still the one tag from the first call: the refused exchange ended before any request was
  // written.
  EXPECT_EQ(seat.tags().size(), 1u);

  // A process of another user naming the socket is not listed at all.
  pid_t child = ::fork();
  if (child == 0) {
    // As root, the child gives up its user so that its /proc entry belongs to someone else.
    // Without root it cannot, and pid 1 stands in for it below.
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const uint32_t foreign = ::getuid() == 0 ? static_cast<uint32_t>(child) : 1u;
  // fork returns before the child has changed user, so the test waits until /proc shows a foreign
  // owner; checking at once could still find this user's process.
  ASSERT_TRUE(testing::eventually([&] {
    struct stat st {};
    return ::stat(("/proc/" + std::to_string(foreign)).c_str(), &st) == 0 && st.st_uid != ::getuid();
  }));
  auto rows = keeper_rows_from({proc(foreign, worker(false) + " --pane --sock " + seat.sock())});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(rows.empty());
  // The foreign process was not only left out of the rows, its socket was not asked either.
  EXPECT_EQ(seat.tags().size(), 1u);
}

TEST(KeeperRows, StartedBeforeRewriteComparesTheModificationTime) {
  const std::string w = worker(true);
  // utimensat takes the access time first and the modification time second; both are set to
  // 1,700,000,000.5 s. Halves and quarters are exact in a double, so the case with an equal start
  // tests strict comparison and not rounding.
  const timespec written[2] = {{1'700'000'000, 500'000'000}, {1'700'000'000, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, w.c_str(), written, 0), 0);
  const std::tuple<const char*, std::optional<double>, std::string, bool> cases[] = {
      {"no start", std::nullopt, w, false},
      {"no binary", 1.0, (testing::tree() / "missing").string(), false},
      {"started a moment before", 1'700'000'000.25, w, true},
      {"started as it was written", 1'700'000'000.5, w, false},
      {"started after", 1'700'000'001.0, w, false},
  };
  for (const auto& [what, start, binary, expected] : cases)
    EXPECT_EQ(started_before_rewrite(start, binary), expected) << what;
}

TEST(KeeperCycle, OnlyStaleStoreKeepersAreAskedAndEachOutcomeIsSaid) {
  Seat refuses(sock_path("refuse"), answers(4, R"({"ok":false,"error":{"message":"a mutation is in flight"}})"));
  Seat bare(sock_path("bare"), answers(4, R"({"ok":false})"));
  // The body agrees but the frame has tag 5 where a shutdown answer needs 4, so it must count as
  // no answer at all.
  Seat wrong(sock_path("wrong"), answers(5, R"({"ok":true})"));
  Seat current(sock_path("current"), answers(4, R"({"ok":true})"));
  // Builds on row() so that component, verdict and pid exist, which the cycle reads unchecked.
  // sock and graph are added just when given, as in a real census.
  auto keeper = [](const char* component, const char* verdict, std::optional<std::string> sock,
                   std::optional<std::string> graph, Json pid) {
    Json r = row(component, std::nullopt, std::nullopt, std::nullopt, nullptr, verdict, "e");
    r["pid"] = pid;
    if (graph) r["graph"] = *graph;
    if (sock) r["sock"] = *sock;
    return r;
  };
  std::vector<Json> rows = {
      keeper("pane-keeper", "stale", std::nullopt, std::nullopt, 1),
      keeper("thread-keeper", "stale", std::nullopt, std::nullopt, 2),
      keeper("pane-keeper", "current", std::nullopt, std::nullopt, 3),
      keeper("store-keeper", "current", current.sock(), "/g/graph.db", 4),
      keeper("store-keeper", "stale", refuses.sock(), "/g/graph.db", 5),
      keeper("store-keeper", "stale", bare.sock(), std::nullopt, nullptr),
      keeper("store-keeper", "stale", wrong.sock(), std::nullopt, 7),
      keeper("store-keeper", "stale", sock_path("nobody").string(), std::nullopt, 8),
      keeper("store-keeper", "stale", std::nullopt, "/h/graph.db", 9),
  };
  auto c = cycle_stale_store_keepers(rows);
  EXPECT_EQ(c.stale_kept, 2u);
  // Five stale store keepers go in and four come out: the last has no socket to ask, so it is
  // skipped without an entry.
  ASSERT_EQ(c.cycled.size(), 4u);
  EXPECT_EQ(c.cycled[0].result, "spared: a mutation is in flight");
  EXPECT_EQ(c.cycled[0].graph, "/g/graph.db");
  EXPECT_EQ(c.cycled[0].old_pid, 5u);
  // A refusal without an error message gets the fallback text; compare the first keeper, whose own
  // message is passed on.
  EXPECT_EQ(c.cycled[1].result, "spared: mutation in flight");
  // The null pid in the row leaves old_pid empty, and it comes out as null again rather than as 0.
  EXPECT_EQ(json_text::compact_dumps(cycled_json(c.cycled[1])),
            R"({"graph":null,"old_pid":null,"result":"spared: mutation in flight"})");
  // A wrong tag and a path where nobody listens end in the same result, since frame_round_trip
  // gives none for both.
  EXPECT_EQ(c.cycled[2].result, "spared: no shutdown answer");
  EXPECT_EQ(c.cycled[3].result, "spared: no shutdown answer");
  EXPECT_EQ(refuses.tags(), (std::vector<uint8_t>{2}));
  EXPECT_TRUE(current.tags().empty());

  // The first four rows hold two stale keepers that stay with their panes and two current ones, so
  // there is nothing to ask.
  auto none = cycle_stale_store_keepers(std::vector<Json>(rows.begin(), rows.begin() + 4));
  EXPECT_TRUE(none.cycled.empty());
  EXPECT_EQ(none.stale_kept, 2u);
}

TEST(KeeperCycle, AKeeperThatAgreesIsCycledWhetherOrNotItsSocketGoes) {
  // The lingering round lasts about five seconds, because the cycle waits out its whole deadline
  // before reporting the same result.
  for (bool lingers : {false, true}) {
    SCOPED_TRACE(lingers ? "socket lingers" : "socket removed");
    const fs::path path = sock_path("agrees");
    // Captures by reference: `path` and `lingers` are declared before the seat and so outlive its
    // thread. The file is removed before the reply goes out, so the cycle's first look already
    // finds it gone.
    Seat seat(path, [&](uint8_t) {
      // An agreeing keeper removes its seat as it goes; a lingering one does not.
      if (!lingers) fs::remove(path);
      return pane_keeper::encode(4, R"({"ok":true})");
    });
    Json r = row("store-keeper", 42, std::nullopt, std::nullopt, nullptr, "stale", "e");
    // row() never sets sock, and without it the cycle would pass over this keeper.
    r["sock"] = seat.sock();
    auto c = cycle_stale_store_keepers({r});
    ASSERT_EQ(c.cycled.size(), 1u);
    EXPECT_EQ(c.cycled[0].result, "cycled");
    EXPECT_EQ(c.cycled[0].old_pid, 42u);
    EXPECT_EQ(fs::exists(path), lingers);
  }
}

// A real store keeper run from a copy of the worker, so that replacing the
// program on disk is this test's business.
struct RealKeeper {
  fs::path program = testing::tree() / "bin" / "jiv-agents-worker";
  fs::path sock = testing::tree() / "k.sock";
  fs::path graph = testing::tree() / "graph.db";
  pid_t pid = -1;
  RealKeeper() {
    fs::create_directories(program.parent_path());
    fs::copy_file(testing::bin("jiv-agents-worker"), program);
    pid = ::fork();
    if (pid == 0) {
      // Standard input and output go to /dev/null; standard error is left as it was, so the
      // keeper's messages still reach the test's output.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl(program.c_str(), program.c_str(), "--store-keeper", "--sock", sock.c_str(), "--graph", graph.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~RealKeeper() {
    // gone() comes first so that no signal is sent to a pid already reaped, which the system may
    // have given to another process.
    if (pid > 0 && !gone()) ::kill(pid, SIGKILL);
    // Collects the killed child so that no zombie stays behind. If gone() has already reaped it,
    // the call returns at once with an error.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool gone() {
    int status = 0;
    // waitpid reports an exited child just once, so the result is remembered; a second call would
    // return -1 and make a dead keeper look alive.
    if (reaped || ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
    return reaped;
  }
  // Its rows of the machine's census: other keepers of this machine are not
  // this test's to judge or cycle.
  std::vector<Json> rows() const {
    std::vector<Json> mine;
    for (auto& r : keeper_rows())
      if (r["pid"] == static_cast<uint32_t>(pid)) mine.push_back(std::move(r));
    return mine;
  }
  // Writes a changed copy beside the program and renames it into place. Linux refuses to open a
  // running executable for writing, and the rename swaps the path in one step while the running
  // keeper goes on with the old file. The extra byte makes the contents differ.
  void rewrite_program() const {
    fs::path next = program.string() + ".next";
    fs::copy_file(program, next);
    { std::ofstream(next, std::ios::app) << "x"; }
    fs::rename(next, program);
  }
  bool reaped = false;
};

TEST(KeeperE2e, ARealStoreKeeperIsCurrentThenStaleThenCycled) {
  RealKeeper k;
  // The worker needs time after the fork to start and open its socket, so the test retries the
  // status request, tag 3, until an answer with tag 5 comes.
  ASSERT_TRUE(testing::eventually([&] { return frame_round_trip(k.sock.string(), 3, 5).has_value(); }))
      << "the keeper never answered on " << k.sock;
  auto rows = k.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["component"], "store-keeper");
  EXPECT_EQ(rows[0]["verdict"], "current");
  EXPECT_EQ(rows[0]["evidence"], "build self-report");
  EXPECT_EQ(rows[0]["graph"], k.graph.string());
  EXPECT_EQ(rows[0]["sock"], k.sock.string());
  EXPECT_EQ(rows[0]["exe"], k.program.string());
  // The verb lists it as this census reads it.
  testing::RunOptions o;
  // Both variables point into the test's tree, so lookups through them do not reach what is
  // installed on this machine.
  o.env = {{"PATH", (testing::tree() / "empty-bin").string()}, {"CARGO_HOME", (testing::tree() / "no-cargo").string()}};
  auto verb = testing::run({testing::bin("jiv-agents").string(), "census"}, o);
  ASSERT_EQ(verb.exit_code, 0) << verb.err;
  auto listed = json_text::parse(verb.out);
  ASSERT_TRUE(listed && listed->is_array()) << verb.out;
  int seen = 0;
  // The verb reads the whole machine, so other keepers may be listed too; just the row with this
  // pid is judged, and there must be exactly one.
  for (const auto& r : *listed)
    if (r["pid"] == static_cast<uint32_t>(k.pid)) {
      ++seen;
      EXPECT_EQ(r["verdict"], "current");
      EXPECT_EQ(r["graph"], k.graph.string());
    }
  EXPECT_EQ(seen, 1) << verb.out;
  // A current keeper is never asked to go.
  EXPECT_TRUE(cycle_stale_store_keepers(rows).cycled.empty());
  // Confirms on the process itself that the cycle above left the current keeper running.
  EXPECT_FALSE(k.gone());

  k.rewrite_program();
  rows = k.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["verdict"], "stale");
  // The evidence shows that the running keeper itself reports the drift after its program was
  // replaced, and that the file time was not what decided.
  EXPECT_EQ(rows[0]["evidence"], "build self-report");
  auto c = cycle_stale_store_keepers(rows);
  ASSERT_EQ(c.cycled.size(), 1u);
  EXPECT_EQ(c.cycled[0].result, "cycled");
  EXPECT_EQ(c.cycled[0].graph, k.graph.string());
  EXPECT_EQ(c.cycled[0].old_pid, static_cast<uint32_t>(k.pid));
  // "cycled" means the keeper agreed and its socket went or the wait ran out; the process may take
  // a little longer to exit, hence the retry.
  EXPECT_TRUE(testing::eventually([&] { return k.gone(); }));
}

TEST(Components, ARowSaysWhatADaemonSwapDoes) {
  auto d = row("daemon", std::nullopt, std::string("agents-daemon"), std::nullopt, nullptr, "current",
               "no daemon running");
  EXPECT_EQ(d["pid"], nullptr);
  EXPECT_EQ(d["exe"], nullptr);
  EXPECT_EQ(d["survives"], "workers and panes");
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Nine keys and no more: graph and sock are added by keeper_rows_from, not by row().
  EXPECT_EQ(keys, (std::vector<std::string>{"component", "pid", "name", "exe", "started_at", "verdict", "evidence",
                                            "on_restart", "survives"}));
  const std::tuple<const char*, const char*, const char*> swaps[] = {
      {"daemon", "restarts", "workers and panes"},
      {"mux-server", "kept; only `--mux` replaces it", "its panes"},
      {"store-keeper", "cycles; the next read respawns it", "the graph on disk"},
      {"codex-app-server", "safe upgrade only through the session-preserving transaction",
       "threads survive the daemon swap"},
      {"pane-keeper", "kept", "its pane; current only when that pane ends"},
      {"thread-keeper", "kept", "its pane; current only when that pane ends"},
  };
  // Pane and thread keepers share one text because row() has no branch for either and leaves its
  // defaults standing.
  for (const auto& [component, on_restart, survives] : swaps) {
    auto r = row(component, 5, std::string("k"), std::nullopt, 1.5, "stale", "e");
    EXPECT_EQ(r["on_restart"], on_restart) << component;
    EXPECT_EQ(r["survives"], survives) << component;
  }
}

}  // namespace
}  // namespace jiv::census::components
