/*
 * Checks the question text, the effect of answers and the resume against real child processes.
 * Child starts a program and reaps it, program_named copies sleep under a chosen name so that a
 * group matches the test's own processes, and offering builds a record that lists such a group.
 * Tests that store a record first point JIV_MACHINE_LOAD_ASK at a file of their own, because
 * write_pending, pending_ask and resume_paused share that one file. A signal may take effect with
 * a delay, so the expected states are polled.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "daemon/machine_watch/ask.h"
#include "home/paths/paths.h"
#include "os/census/census.h"

namespace jiv::machine_load::ask {
namespace answers_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;

// A child of this test, ended and reaped when the test ends.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (const auto& w : argv) a.push_back(const_cast<char*>(w.c_str()));
    a.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, a[0], nullptr, nullptr, a.data(), environ), 0) << argv[0];
  }
  ~Child() {
    // A pid of -1 means nothing was spawned or the test has reaped it already; kill with -1 would
    // signal every process this user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::kill(pid, SIGCONT);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
};

// A sleep under the program name `name`, in this test's own bin directory.
fs::path program_named(const std::string& name) {
  const fs::path bin = t::tree() / "answers-bin";
  fs::create_directories(bin);
  const fs::path p = bin / name;
  if (!fs::exists(p)) fs::copy_file("/bin/sleep", p);
  return p;
}

char state_of(std::uint32_t pid) {
  auto st = census::read_stat(pid);
  return st ? st->state : '?';
}

paths::AgentsHome answers_home() { return paths::AgentsHome::at(t::tree() / "answers-agents"); }

PendingAsk offering(std::vector<StoredGroup> groups) {
  PendingAsk a;
  a.qid = "q-1";
  a.kind = "outside-load";
  a.groups = std::move(groups);
  return a;
}

TEST(OutsideQuestion, TheTextListsEveryGroupAndTheOptionsTheFirstTwo) {
  // 250.9 is cut to 250 and -3 becomes 0; 1800000 KB over 1048576 gives 1 GB and 1000000 KB gives
  // 0.
  const std::vector<StoredGroup> groups = {{"Xcode", {1}, 250.9, 1800000, true},
                                           {"node", {2}, 40, 1000000, false},
                                           {"python3", {3}, -3, 0, false}};
  auto r = outside_question(groups);
  EXPECT_EQ(r.question,
            "The machine is loaded but jiv holds only a small share of the CPU, so jiv will not brake itself. Top "
            "outside load: Xcode: 250% CPU, 1 GB memory; node: 40% CPU, 0 GB memory; python3: 0% CPU, 0 GB memory. "
            "Recommendation: leave it alone unless jiv is slow. What should jiv do?");
  // python3 is in the text but gets no option: two groups times three verbs, plus leaving
  // everything alone, makes seven.
  EXPECT_EQ(r.options, (std::vector<std::string>{"quit Xcode", "pause Xcode", "lower priority of Xcode", "quit node",
                                                 "pause node", "lower priority of node", "leave everything alone"}));
  EXPECT_EQ(r.subject, "machine-load");
  EXPECT_EQ(r.session_id, "machine_watch");
  EXPECT_EQ(r.asker, "machine_watch");
  EXPECT_EQ(r.storage_root, fs::path("."));
  EXPECT_EQ(outside_question({}).options, std::vector<std::string>{"leave everything alone"});
}

TEST(OutsideAnswers, AnswersThatActOnNothing) {
  struct Case {
    std::string answer;
    std::string result;
  };
  // Trimming comes first, so " quit " loses the space its prefix needs. The leave-alone answer
  // ignores case but must match in full, while the verbs are case-sensitive. A verb with a group
  // other than Mail is parsed but finds no such group.
  const std::vector<Case> cases = {
      {"Leave Everything Alone", "left alone"},
      {"  leave everything alone\n", "left alone"},
      {"   ", "left alone"},
      {"leave everything alone now", "unrecognized answer: leave everything alone now"},
      {" quit ", "unrecognized answer: quit"},
      {"Quit Safari", "unrecognized answer: Quit Safari"},
      {"pause Safari", "group gone from the ask: Safari"},
      {"lower priority of safari-helper", "group gone from the ask: safari-helper"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto record = offering({{"Mail", {}, 1, 1, true}});
    const auto before = record;
    EXPECT_EQ(apply_answer(c.answer, record, answers_home()), c.result);
    EXPECT_EQ(record, before);
  }
}

TEST(OutsideAnswers, PauseRecordsEachProcessAndTheResumeContinuesOnlyThoseStillThere) {
  t::EnvScope e("JIV_MACHINE_LOAD_ASK", (t::tree() / "pause" / "ask.json").string());
  const auto prog = program_named("loadhog");
  // The arguments differ but the program name is the same, so both fall in the group; the
  // bystander does not.
  Child a({prog.string(), "600"});
  Child b({prog.string(), "601"});
  Child other({program_named("bystander").string(), "600"});
  auto record = offering({{"loadhog", {}, 90, 10, false}});
  EXPECT_EQ(apply_answer("pause loadhog", record, answers_home()), "paused loadhog");
  ASSERT_EQ(record.paused_pids.size(), 2u);
  EXPECT_TRUE(t::eventually([&] { return state_of(a.id()) == 'T' && state_of(b.id()) == 'T'; }));
  EXPECT_NE(state_of(other.id()), 'T');
  for (const auto& [pid, start] : record.paused_pids) {
    EXPECT_TRUE(pid == a.id() || pid == b.id());
    // An unreadable start time is recorded as 0, so falling back to 1 here makes that case fail
    // instead of matching.
    EXPECT_EQ(start, census::start_time_micros(pid).value_or(1));
  }
  // Paused again: the same processes are listed twice, and each pair is resumed.
  EXPECT_EQ(apply_answer("pause loadhog", record, answers_home()), "paused loadhog");
  // The second pause finds both again because their recorded start times still match the live
  // ones: two pairs and two more.
  ASSERT_EQ(record.paused_pids.size(), 4u);
  // A pair whose start time differs stands for a process that reused the pid.
  for (auto& [pid, start] : record.paused_pids)
    if (pid == b.id()) start += 60'000'000;
  write_pending(record);
  // Of the four pairs, the two for a still match and are counted; the two for b were moved by 60
  // seconds, in microseconds, and are not signalled.
  EXPECT_EQ(resume_paused(), "resumed 2 paused pid(s)");
  EXPECT_TRUE(t::eventually([&] { return state_of(a.id()) != 'T'; }));
  EXPECT_EQ(state_of(b.id()), 'T') << "a process not proven the one paused is left as it is";
  auto after = pending_ask();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->paused_pids.empty());
  EXPECT_EQ(after->qid, "q-1");
  // Nothing left to resume: nothing written, nothing returned.
  fs::remove(ask_path());
  EXPECT_EQ(resume_paused(), std::nullopt);
  EXPECT_FALSE(fs::exists(ask_path()));
}

TEST(OutsideAnswers, AResumeOfPairsNoLongerAliveEmptiesTheListAndSaysNothing) {
  t::EnvScope e("JIV_MACHINE_LOAD_ASK", (t::tree() / "gone" / "ask.json").string());
  pid_t gone = -1;
  {
    Child c({program_named("shortlived").string(), "600"});
    gone = c.pid;
  }
  auto record = offering({});
  // The first pair's process has ended, so its start time proves nothing; the pair with start 0 is
  // skipped before a signal is tried.
  record.paused_pids = {{static_cast<std::uint32_t>(gone), 1700000000000000}, {0, 0}};
  write_pending(record);
  EXPECT_EQ(resume_paused(), std::nullopt);
  auto after = pending_ask();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->paused_pids.empty());
}

TEST(OutsideAnswers, QuitEndsTheGroupAndLowerPriorityRaisesItsNiceValue) {
  const auto prog = program_named("churner");
  Child quit_me({prog.string(), "600"});
  auto record = offering({{"churner", {}, 90, 10, false}});
  Child lower_me({program_named("grinder").string(), "600"});
  record.groups.push_back({"grinder", {}, 80, 10, false});
  EXPECT_EQ(apply_answer("lower priority of grinder", record, answers_home()), "lowered priority of grinder");
  errno = 0;
  EXPECT_GE(::getpriority(PRIO_PROCESS, static_cast<id_t>(lower_me.pid)), 10);
  EXPECT_EQ(apply_answer("quit churner", record, answers_home()), "quit churner");
  int st = 0;
  // Waiting here, not in the destructor, gives the status that shows which signal ended the child.
  ASSERT_EQ(::waitpid(quit_me.pid, &st, 0), quit_me.pid);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  // Already reaped, so the pid may be reused; -1 keeps the destructor from signalling it.
  quit_me.pid = -1;
  EXPECT_TRUE(record.paused_pids.empty());
}

// A group named like a program this system's own processes also run: only the
// outside process is paused.
TEST(OutsideAnswers, TheFleetsOwnProcessOfTheGroupsNameIsNeverSignalled) {
  const fs::path shell = t::tree() / "answers-bin" / "jiv-agents-worker";
  fs::create_directories(shell.parent_path());
  if (!fs::exists(shell)) fs::copy_file("/bin/sh", shell);
  const auto prog = program_named("sharedname");
  // The renamed shell starts sharedname in the background and waits, which makes that process a
  // child of a program named jiv-agents-worker.
  Child ours({shell.string(), "-c", prog.string() + " 600 & wait"});
  Child outside({prog.string(), "600"});
  // Has to be killed at the end of the test, since the Child for the shell kills and reaps the
  // shell alone.
  std::uint32_t inner = 0;
  // The shell's own command line also holds the name, so the parent pid is what picks out its
  // child.
  ASSERT_TRUE(t::eventually([&] {
    for (const auto& r : census::process_table())
      if (r.ppid == ours.id() && r.command.find("sharedname") != std::string::npos) inner = r.pid;
    return inner != 0;
  }));
  auto record = offering({{"sharedname", {}, 90, 10, false}});
  EXPECT_EQ(apply_answer("pause sharedname", record, answers_home()), "paused sharedname");
  ASSERT_EQ(record.paused_pids.size(), 1u);
  EXPECT_EQ(record.paused_pids[0].first, outside.id());
  EXPECT_NE(state_of(inner), 'T');
  ::kill(static_cast<pid_t>(inner), SIGKILL);
}

TEST(OutsideAnswers, TheProcessesOfAGroupHonourTheirPausedStartTimes) {
  const auto prog = program_named("matcher");
  Child c({prog.string(), "600"});
  const auto start = census::start_time_micros(c.pid).value();
  // Hand-made rows: 999999999 has a matching name but no live process, and 5 belongs to another
  // group.
  std::vector<census::ProcRow> rows(3);
  rows[0].pid = c.id();
  rows[0].command = prog.string() + " 600";
  rows[1].pid = 999999999;
  rows[1].command = "matcher";
  rows[2].pid = 5;
  rows[2].command = "other";
  // With nothing paused, no start time is read, so even the pid without a process is returned.
  EXPECT_EQ(pids_for_group(rows, "matcher", {}), (std::vector<std::uint32_t>{c.id(), 999999999}));
  EXPECT_EQ(pids_for_group(rows, "matcher", {{c.id(), start}}), (std::vector<std::uint32_t>{c.id(), 999999999}));
  // A start time 60 seconds off marks the live pid as reused and drops it; the other has no paused
  // pair and stays.
  EXPECT_EQ(pids_for_group(rows, "matcher", {{c.id(), start + 60'000'000}}), std::vector<std::uint32_t>{999999999});
  EXPECT_EQ(pids_for_group(rows, "matcher", {{999999999, 1}}), std::vector<std::uint32_t>{c.id()})
      << "a paused pid whose start time cannot be read is left out";
}

// The intake asks every question with options for a node and a question
// file's context; the machine watch's question carries neither, so it is
// refused there and nothing is recorded.
TEST(OutsideQuestion, AnIntakeThatGivesNoIdLeavesTheRecordUntouched) {
  t::EnvScope e("JIV_MACHINE_LOAD_ASK", (t::tree() / "file" / "ask.json").string());
  const auto home = answers_home();
  fs::create_directories(home.path());
  PendingAsk earlier = offering({});
  // This pair would be carried into a new record, so comparing the whole file shows that neither a
  // new record nor a changed list was written.
  earlier.paused_pids = {{42, 7}};
  write_pending(earlier);
  const std::string before = t::read_file(ask_path());
  EXPECT_FALSE(file_outside_question(home, t::tree(), {{"Mail", {3}, 50, 2048, true}}));
  EXPECT_EQ(t::read_file(ask_path()), before);
}

}  // namespace answers_test
}  // namespace jiv::machine_load::ask
