/*
 * Runs the ticket queue against real directories and child processes, which wait in a lane until
 * they are killed or exit, after which a scan must drop their tickets. Small helpers run the
 * command with captured streams, list a lane's live numbers and plant tickets with chosen holder
 * text. Since every listing of live tickets is a scan that also deletes dead ones, the order of
 * checks within a test matters, and several steps build on the tickets left by earlier ones.
 */
#include "claims/queue/claim_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/captured.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "base/time_text/time_text.h"
#include "claims/store/probes.h"
#include "claims/store/testing/claim_fixtures.h"

namespace jiv::claim_queue {
namespace {

namespace fs = std::filesystem;
using claims::testing::dead_pid;
namespace t = jiv::testing;
using Numbers = std::vector<std::uint64_t>;

using Answer = t::Captured;

// Uses the overload that takes streams, so exit code, output and error text can be compared
// together.
Answer queue(const std::vector<std::string>& args) {
  return t::captured([&](std::ostream& o, std::ostream& e) { return run_queue(args, o, e); });
}

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

// Each call is a full scan and removes dead tickets as a side effect. A failed scan is recorded as
// a test failure and yields an empty list, so the caller's comparison can still run.
Numbers live(const fs::path& lane) {
  auto s = scan(lane);
  if (!s) ADD_FAILURE() << s.error();
  return s ? s->live : Numbers{};
}

TEST(ClaimQueue, LaneDirectoriesSitBesideTheClaimsDirectoryOrTheLockFile) {
  struct Case {
    const char* claim;
    const char* lane;
    const char* want;
  };
  // The directory name has to match "claims" exactly, so "claims-old" and "Claims" keep the lane
  // beside the lock file. The relative path shows that no leading directory is needed.
  const Case cases[] = {
      {"/r/.jiv/claims/build%3Acargo.lock", "priority", "/r/.jiv/claim-aux/build%3Acargo.lock.priority.d"},
      {"/r/space/claims/a.lock", "l", "/r/space/claim-aux/a.lock.l.d"},
      {"claims/a.lock", "l", "claim-aux/a.lock.l.d"},
      {"/x/locks/a.lock", "repair", "/x/locks/a.lock.repair.d"},
      {"/x/claims-old/a.lock", "l", "/x/claims-old/a.lock.l.d"},
      {"/x/Claims/a.lock", "l", "/x/Claims/a.lock.l.d"},
  };
  for (const auto& c : cases) EXPECT_EQ(lane_dir_for(c.claim, c.lane), fs::path(c.want)) << c.claim;
  EXPECT_EQ(ticket_name(7), "000007");
  EXPECT_EQ(ticket_name(1234567), "1234567");
}

TEST(ClaimQueue, TicketsComeOutInEntryOrderAndTheFrontMovesOnLeave) {
  fs::path lane = t::tree() / "aux" / "deep" / "lane.d";
  std::vector<QueueTicket> tickets;
  for (int i = 0; i < 3; ++i) {
    // One process may hold several tickets; nothing ties a pid to a single place in the lane.
    ASSERT_OK_AND_ASSIGN(auto tk, enter_as(lane, self()));
    tickets.push_back(tk);
  }
  for (std::size_t i = 0; i < tickets.size(); ++i) {
    EXPECT_EQ(tickets[i].number, i + 1);
    EXPECT_EQ(tickets[i].dir, lane / ticket_name(i + 1));
    ASSERT_OK_AND_ASSIGN(auto p, position(tickets[i]));
    EXPECT_EQ(p.position, i);
    EXPECT_EQ(p.queued, 3u);
  }
  auto holder = t::read_file(tickets[0].dir / "holder");
  // Searching backwards from position 0 makes this a prefix test, which fixes the order of the
  // first lines as well.
  EXPECT_EQ(holder.rfind("pid=" + std::to_string(self()) +
                             "\ncreate_time=" + std::to_string(claims::probe_pid(self()).start_ms) + "\nhost=",
                         0),
            0u)
      << holder;
  // The value after started is the clock at entry, so only its key is compared.
  EXPECT_NE(holder.find("\nmachine=" + claims::machine_id() + "\nstarted="), std::string::npos) << holder;

  leave(tickets[0]);
  EXPECT_FALSE(fs::exists(tickets[0].dir));
  ASSERT_OK_AND_ASSIGN(auto p, position(tickets[1]));
  EXPECT_EQ(p.position, 0u);
  EXPECT_EQ(p.queued, 2u);
  // Numbers grow past every ticket present; the highest one gone, its number is free again.
  leave(tickets[2]);
  ASSERT_OK_AND_ASSIGN(auto next, enter_as(lane, self()));
  EXPECT_EQ(next.number, 3u);
  leave(QueueTicket{lane / "000099", 99});  // nothing there: no harm, no word
  // The first ticket left, and number 3 was given out a second time, so 2 and 3 remain.
  EXPECT_EQ(live(lane), (Numbers{2, 3}));
}

TEST(ClaimQueue, AKilledWaitersTicketIsRemovedByTheNextScan) {
  t::ChildProcesses kids;
  fs::path lane = t::tree() / "lane.d";
  pid_t waiter = kids.sleeper();
  ASSERT_OK_AND_ASSIGN(auto theirs, enter_as(lane, static_cast<std::uint32_t>(waiter)));
  ASSERT_OK_AND_ASSIGN(auto mine, enter_as(lane, self()));
  ASSERT_OK_AND_ASSIGN(auto before, position(mine));
  EXPECT_EQ(before.position, 1u);

  // Nobody removes the ticket on the waiter's behalf; the position call below has to discover the
  // death by itself.
  kids.kill_one(waiter);
  ASSERT_OK_AND_ASSIGN(auto after, position(mine));
  EXPECT_EQ(after.position, 0u);
  EXPECT_EQ(after.queued, 1u);
  EXPECT_FALSE(fs::exists(theirs.dir));
  // A waiter whose ticket was removed gets an error, not a position, and so learns that it must
  // enter again.
  auto gone = position(theirs);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "queue ticket 000001 is gone from " + lane.string() + ": it was removed; re-enqueue before waiting");
  // A bare name has no parent path, so this is refused before any directory is read.
  EXPECT_EQ(position(QueueTicket{"000001", 1}).error(), "queue ticket 000001 has no queue dir");
}

TEST(ClaimQueue, ConcurrentEntrantsEachGetTheirOwnNumber) {
  constexpr int kProcs = 16;
  claims::machine_id();
  t::ChildProcesses kids;
  fs::path lane = t::tree() / "race.d";
  // This pipe is the starting signal: each child blocks reading it until the last write end is
  // closed, so the parent's close releases them together. Each child first closes its own copy of
  // the write end, or end-of-file would never arrive.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<int> reports;
  for (int i = 0; i < kProcs; ++i) {
    // Each child reports through its own pipe, so the answers cannot mix.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);
      auto tk = enter_as(lane, self());
      std::string msg = tk ? std::to_string(tk->number) : "error " + tk.error();
      (void)!write(p[1], msg.data(), msg.size());
      ::close(p[1]);
      // A child that exited here would be judged dead, and its ticket would be missing from the
      // live list checked below.
      pause();  // waits in the queue until the test kills it
      _exit(0);
    }
    kids.adopt(pid);
    ::close(p[1]);
    reports.push_back(p[0]);
  }
  ::close(go[0]);
  ::close(go[1]);
  Numbers got;
  for (int fd : reports) {
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    ::close(fd);
    // A failed or empty read gives an empty string, which parses as 0 and so fails the comparison
    // with 1 to 16.
    std::string msg(buf, n > 0 ? static_cast<size_t>(n) : 0);
    ASSERT_EQ(msg.find("error"), std::string::npos) << msg;
    got.push_back(std::strtoull(msg.c_str(), nullptr, 10));
  }
  // The reports are read in fork order, which need not be the order in which the children won
  // their numbers.
  std::sort(got.begin(), got.end());
  Numbers all(kProcs);
  // No number is skipped: nobody leaves during the race, and an entrant that finds its number
  // taken moves up by exactly one.
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(got, all);
  EXPECT_EQ(live(lane), all);

  pid_t first = kids.pids()[0];
  kids.kill_one(first);
  EXPECT_EQ(live(lane).size(), static_cast<std::size_t>(kProcs - 1));
}

// Plants a ticket without enter_as. No holder value leaves the directory unstamped, which is a
// different case from an empty string, which writes an empty file.
void seed(const fs::path& lane, const std::string& name, const std::optional<std::string>& holder) {
  fs::create_directories(lane / name);
  if (holder) t::write_file(lane / name / "holder", *holder);
}

TEST(ClaimQueue, AScanJudgesEachTicketByWhatItsHolderFileSays) {
  const std::string me = std::to_string(self());
  const std::int64_t start = claims::probe_pid(self()).start_ms;
  const std::string dead = std::to_string(dead_pid());
  auto stamp = [&](std::int64_t secs) { return time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(secs)); };
  const std::string ours = claims::machine_id();
  // counted says whether the ticket is in the live list, kept whether its directory survives the
  // scan. They differ only for another machine's ticket, which is not counted but stays.
  struct Case {
    const char* what;
    std::optional<std::string> holder;
    bool counted;
    bool kept;
  };
  // The stamps 30 and 120 seconds before the process start fall on either side of the 60 second
  // margin. A later pid token that does not parse erases an earlier valid one, leaving no pid and
  // hence a live ticket. If this machine has no id, the foreign ticket cannot be recognised and is
  // removed for its dead pid.
  const Case cases[] = {
      {"its process lives", "pid=" + me + "\ncreate_time=" + std::to_string(start) + "\n", true, true},
      {"its process is gone", "pid=" + dead + "\ncreate_time=1\n", false, false},
      {"pid 0", "pid=0\n", false, false},
      {"a negative pid", "pid=-5\n", false, false},
      {"the pid was reused", "pid=" + me + " create_time=" + std::to_string(start + 60'000), false, false},
      {"a start stamp within a minute of the process start",
       "pid=" + me + "\nstarted=" + stamp(start / 1000 - 30) + "\n", true, true},
      {"a start stamp from before the process", "pid=" + me + "\nstarted=" + stamp(start / 1000 - 120) + "\n", false,
       false},
      {"a millisecond start is no stamp", "pid=" + me + "\nstarted=1000\n", true, true},
      {"no pid", "host=h\nmachine=" + ours + "\n", true, true},
      {"a pid that does not parse", "pid=abc\n", true, true},
      {"the last pid decides (unparsable)", "pid=" + dead + "\npid=x1\n", true, true},
      {"the last pid decides (dead)", "pid=x1\npid=" + dead + "\n", false, false},
      {"an empty machine is no other machine", "machine=\npid=" + dead + "\n", false, false},
      {"another machine's ticket", "pid=" + dead + "\nmachine=some-other-machine\n", false,
       ours.empty() ? false : true},
      {"a holder file not written yet", std::nullopt, true, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Every case gets a lane of its own, so each scan sees a single ticket.
    fs::path lane = t::tree() / ("case" + std::to_string(i++));
    seed(lane, "000001", c.holder);
    // The scan has to run before the check for the directory, because it is what deletes it.
    EXPECT_EQ(live(lane), c.counted ? Numbers{1} : Numbers{}) << c.what;
    EXPECT_EQ(fs::exists(lane / "000001"), c.kept) << c.what;
  }
}

TEST(ClaimQueue, OnlyNumberedEntriesAreTicketsAndEachIsAddressedByItsPaddedName) {
  fs::path lane = t::tree() / "lane.d";
  const std::string me = "pid=" + std::to_string(self()) + "\n";
  const std::string dead = "pid=" + std::to_string(dead_pid()) + "\n";
  seed(lane, "999999", me);
  seed(lane, "1000000", me);
  // This name and the next are not numbers, so they are never judged, though their holder names a
  // dead process.
  seed(lane, "word", dead);
  seed(lane, "12abc", dead);
  seed(lane, "000003", std::string());  // an empty holder: no pid, so live
  // Named 7, but looked for as 000007: with no such entry it counts as live.
  seed(lane, "7", dead);
  // A holder that is not a file cannot be read: live.
  fs::create_directories(lane / "000005" / "holder");
  ASSERT_OK_AND_ASSIGN(auto names, scan_names(lane));
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Numbers{3, 5, 7, 999999, 1000000}));
  EXPECT_EQ(live(lane), (Numbers{3, 5, 7, 999999, 1000000}));
  // Its dead holder was never read, since the scan looked at 000007, so the entry survives.
  EXPECT_TRUE(fs::exists(lane / "7"));
  ASSERT_OK_AND_ASSIGN(auto next, enter_as(lane, self()));
  EXPECT_EQ(next.dir, lane / "1000001");
  ASSERT_OK_AND_ASSIGN(auto p, position(next));
  // The five tickets ahead are 3, 5, 7, 999999 and 1000000.
  EXPECT_EQ(p.position, 5u);
}

TEST(ClaimQueue, ATicketLeftUnstampedByADeadWriterAgesOut) {
  fs::path lane = t::tree() / "lane.d";
  seed(lane, "000001", std::nullopt);
  seed(lane, "000002", "pid=" + std::to_string(self()) + "\n");
  // While fresh, the unstamped ticket counts, because its writer may be about to stamp it.
  EXPECT_EQ(live(lane), (Numbers{1, 2}));
  // Back-date the empty ticket past the age a writer could still be stamping it in.
  struct timespec times[2];
  // This puts both times 360 seconds back, past the limit of 300. Only the modification time is
  // looked at when the ticket is judged.
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - kUnstampedTicketAge.count() - 60;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (lane / "000001").c_str(), times, 0), 0);
  EXPECT_EQ(live(lane), (Numbers{2}));
  EXPECT_FALSE(fs::exists(lane / "000001"));
}

TEST(ClaimQueueCommand, AnswersAndRefusals) {
  fs::path lane = t::tree() / "q" / "lane.d";
  fs::path file = t::tree() / "plain-file";
  t::write_file(file, "x");
  const std::string d = lane.string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The cases run in order on one lane. Tickets 1 and 2 enter, 1 leaves, and pid 0 then receives
  // 3, which the next scan drops, so the count returns to 1. Where a command has two faults, the
  // expected text shows which is found first: a bad pid is reported before a missing --dir, and a
  // missing --dir before an unknown operation.
  const Case cases[] = {
      {{}, 2, "", "jiv-agents: claim queue requires an operation: enter|front|leave\n"},
      {{"front", "--dir", d}, 1, "position=none queued=0\n", ""},
      {{"enter", "--dir", d, "--pid", std::to_string(self())}, 0, "000001\n", ""},
      {{"enter", "--pid", "+" + std::to_string(self()), "--dir", "ignored", "--dir", d}, 0, "000002\n", ""},
      {{"front", "--dir", d, "--ticket", "1"}, 0, "position=0 queued=2\n", ""},
      {{"front", "--dir", d, "--ticket", "+0002", "--pid", "9"}, 1, "position=1 queued=2\n", ""},
      {{"front", "--dir", d}, 1, "position=none queued=2\n", ""},
      {{"leave", "--dir", d, "--ticket", "000001"}, 0, "", ""},
      {{"front", "--dir", d, "--ticket", "2"}, 0, "position=0 queued=1\n", ""},
      {{"leave", "--dir", d, "--ticket", "42"}, 0, "", ""},
      {{"front", "--dir", d, "--ticket", "1"},
       2,
       "",
       "jiv-agents: claim queue front: queue ticket 000001 is gone from " + d +
           ": it was removed; re-enqueue before waiting\n"},
      // A pid of 0 is taken, and the next scan finds it gone.
      {{"enter", "--dir", d, "--pid", "0"}, 0, "000003\n", ""},
      {{"front", "--dir", d}, 1, "position=none queued=1\n", ""},
      {{"leave", "--dir", d}, 2, "", "jiv-agents: claim queue leave requires --ticket <id>\n"},
      {{"enter"}, 2, "", "jiv-agents: claim queue enter requires --dir <queue-dir>\n"},
      {{"bogus"}, 2, "", "jiv-agents: claim queue bogus requires --dir <queue-dir>\n"},
      {{"bogus", "--dir", d}, 2, "", "jiv-agents: claim queue: unknown operation: bogus (enter|front|leave)\n"},
      {{"enter", "--dir"}, 2, "", "jiv-agents: claim queue enter: --dir needs a value\n"},
      {{"front", "--dir", d, "--ticket"}, 2, "", "jiv-agents: claim queue front: --ticket needs a value\n"},
      {{"enter", "--pid", "-1", "--dir", d}, 2, "", "jiv-agents: claim queue enter: --pid: not a pid\n"},
      {{"enter", "--pid", "4294967296"}, 2, "", "jiv-agents: claim queue enter: --pid: not a pid\n"},
      {{"enter", "--pid", "2147483648", "--dir", d}, 2, "", "jiv-agents: claim queue enter: --pid: not a pid\n"},
      {{"enter", "--pid", "4294967295", "--dir", d}, 2, "", "jiv-agents: claim queue enter: --pid: not a pid\n"},
      {{"front", "--ticket", "x", "--dir", d}, 2, "", "jiv-agents: claim queue front: --ticket: not a ticket number\n"},
      {{"front", "--dir", d, "--json"}, 2, "", "jiv-agents: claim queue front: unrecognized argument: --json\n"},
      {{"enter", "stray", "--pid", "x"}, 2, "", "jiv-agents: claim queue enter: unrecognized argument: stray\n"},
      {{"front", "--dir", file.string()},
       2,
       "",
       "jiv-agents: claim queue front: cannot read queue dir " + file.string() + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    std::string what = ::testing::PrintToString(c.args);
    auto a = queue(c.args);
    EXPECT_EQ(a.code, c.code) << what;
    EXPECT_EQ(a.out, c.out) << what;
    EXPECT_EQ(a.err, c.err) << what;
  }
  // Without --pid the ticket speaks for the process that ran the command, so a
  // command that has exited leaves a ticket the next scan removes.
  fs::path own_lane = t::tree() / "own.d";
  pid_t runner = fork();
  ASSERT_GE(runner, 0);
  // _exit ends the child at once, so it does not run on into the rest of the test.
  if (runner == 0) _exit(queue({"enter", "--dir", own_lane.string()}).code);
  int status = 0;
  // Waiting also reaps the child; until then its pid would still exist as a zombie.
  ASSERT_EQ(waitpid(runner, &status, 0), runner);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The holder file has to be read before the front command below, whose scan deletes the ticket.
  EXPECT_EQ(t::read_file(own_lane / "000001" / "holder").rfind("pid=" + std::to_string(runner) + "\n", 0), 0u);
  EXPECT_EQ(queue({"front", "--dir", own_lane.string(), "--ticket", "1"}).err,
            "jiv-agents: claim queue front: queue ticket 000001 is gone from " + own_lane.string() +
                ": it was removed; re-enqueue before waiting\n");

  // A directory cannot be made beneath a plain file. Only the start of the message is compared,
  // leaving the system's own wording open.
  auto enter_file = queue({"enter", "--dir", (file / "lane.d").string()});
  EXPECT_EQ(enter_file.code, 2);
  EXPECT_EQ(enter_file.err.rfind(
                "jiv-agents: claim queue enter --pid: cannot create queue dir " + (file / "lane.d").string() + ": ", 0),
            0u)
      << enter_file.err;
}

}  // namespace
}  // namespace jiv::claim_queue
