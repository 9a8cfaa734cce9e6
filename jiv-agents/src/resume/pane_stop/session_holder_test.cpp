/*
 * Checks the holder readers against real files and processes: children that keep a file open, the
 * installed `lsof`, and session records written below a temporary tree. Each answer goes through
 * `shown`, so one string comparison covers the variant that was chosen and its fields. Environment
 * scopes steer the lookup: `PATH` hides `lsof`, while `CODEX_HOME` and `HOME` move the harness
 * stores into the tree. The roster is passed in as a callback, which lets the tests see whether it
 * was read.
 */
#include "resume/pane_stop/session_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/probes.h"
#include "drivers/claude/agents_listing.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "registry/row/registry_entry.h"

namespace jiv::pane_stop {
namespace {

namespace fs = std::filesystem;
using jiv::testing::tree;
using jiv::testing::write_file;

// Stands in both the rollout's file name and the row, which is what lets the reader find the file
// for the session.
const std::string kSession = "019b2c3d-4e5f-7a8b-9c0d-1e2f3a4b5c6d";

// A real process that holds `path` open until the test ends.
class Holder {
 public:
  // Returns after the child has reported its open over a pipe, so `lsof` run right afterwards
  // cannot miss the holder.
  explicit Holder(const fs::path& path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // Opened without O_CLOEXEC, so the descriptor survives the exec and `sleep` goes on holding
      // the file.
      int fd = ::open(path.c_str(), O_RDONLY);
      // Leaves without writing the ready byte, which the parent's read reports as a failed
      // expectation.
      if (fd < 0) ::_exit(126);
      char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(125);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    // The parent has closed its own write end by now, so a child that died early gives end of file
    // (0, not 1) instead of blocking the read forever.
    char got = 0;
    EXPECT_EQ(::read(ready[0], &got, 1), 1) << "the holder could not open " << path;
    ::close(ready[0]);
  }
  // Waits after the kill, so the file is no longer held by this child, nor its zombie left, when
  // the scope ends.
  ~Holder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
};

// What a read came to, written out so that a table can name it.
std::string shown(const LsofRead& r) {
  if (const auto* h = std::get_if<LsofRead::Holders>(&r.v)) {
    std::string pids;
    // Keeps the order of the read and does not sort, so the expectations check that order too.
    for (auto p : h->pids) pids += (pids.empty() ? "" : ",") + std::to_string(p);
    return "holders " + pids;
  }
  if (std::holds_alternative<LsofRead::NoHolder>(r.v)) return "no holder";
  return "failed: " + std::get<LsofRead::Failed>(r.v).text;
}

std::string shown(const SessionHolder& h) {
  if (const auto* l = std::get_if<SessionHolder::Live>(&h.v))
    return fmt::format("live {} single {} pid {} proven {}", l->description, l->single, l->pid, l->proven);
  if (const auto* g = std::get_if<SessionHolder::Gone>(&h.v)) return "gone: " + g->evidence;
  return "unknown: " + std::get<SessionHolder::Unknown>(h.v).reason;
}

void require_lsof() {
  ASSERT_TRUE(bounded_cmd::search_env_path("lsof")) << "lsof is not installed: run scripts/install-deps";
}

TEST(LsofHolders, TheProcessesHoldingAFileAreItsHolders) {
  require_lsof();
  const fs::path held = tree() / "held.jsonl", free = tree() / "free.jsonl";
  write_file(held, "{}\n");
  write_file(free, "{}\n");
  Holder a(held), b(held);
  // Fork order does not promise rising pids, since pid numbers wrap, so the expected text puts the
  // smaller one first.
  auto first = std::min(a.pid(), b.pid()), second = std::max(a.pid(), b.pid());
  EXPECT_EQ(shown(lsof_holders(held)), fmt::format("holders {},{}", first, second));
  EXPECT_EQ(shown(lsof_holders(free)), "no holder");
  const fs::path missing = tree() / "missing.jsonl";
  // Exit code 1 also means "no holder"; the error text is what turns this answer into a failure.
  EXPECT_EQ(
      shown(lsof_holders(missing)),
      fmt::format("failed: lsof exited 1: lsof: status error on {}: No such file or directory", missing.string()));
  // A machine without lsof answers that it could not run, never that nobody holds the file.
  fs::create_directories(tree() / "empty-path");
  // The two holders are still running here, so "no holder" would be a false answer and not just a
  // vague one.
  jiv::testing::EnvScope no_lsof("PATH", (tree() / "empty-path").string());
  EXPECT_EQ(shown(lsof_holders(held)), "failed: lsof failed to start");
}

TEST(SessionHolder, ACodexSessionIsHeldByTheProcessesWithItsRolloutOpen) {
  require_lsof();
  const std::string name = "rollout-2026-12-19T10-00-00-" + kSession + ".jsonl";
  const fs::path rollout = tree() / "codex" / "sessions" / "2026" / "12" / "19" / name;
  write_file(rollout, "{}\n");
  jiv::testing::EnvScope env("CODEX_HOME", (tree() / "codex").string());
  state::RegistryEntry row;
  row.name = "x1";
  row.harness = "codex";
  row.harness_session_id = kSession;
  // The roster belongs to Claude sessions, so a call from the codex path fails the test at once.
  auto no_roster = []() -> claude_roster::ClaudeAgentsSnapshot {
    ADD_FAILURE() << "a codex holder read the claude roster";
    return {};
  };
  EXPECT_EQ(shown(session_holder_live_with(row, no_roster)), "gone: no live process holds codex rollout " + name);
  {
    Holder a(rollout);
    // One holder gives the singular wording and `single true`; `proven` stays false because the
    // pid comes from an open file and not from a record with a start time.
    EXPECT_EQ(
        shown(session_holder_live_with(row, no_roster)),
        fmt::format("live pid {} holds codex rollout {} single true pid {} proven false", a.pid(), name, a.pid()));
    // With a second holder `single` turns false and `pid` is merely the first of the two listed.
    Holder b(rollout);
    auto first = std::min(a.pid(), b.pid()), second = std::max(a.pid(), b.pid());
    EXPECT_EQ(shown(session_holder_live_with(row, no_roster)),
              fmt::format("live pids {}, {} hold codex rollout {} single false pid {} proven false", first, second,
                          name, first));
  }
  {
    // Both holders have ended, yet the answer is unknown and not gone: a failed `lsof` says
    // nothing about who has the file open.
    jiv::testing::EnvScope no_lsof("PATH", (tree() / "empty-path").string());
    EXPECT_EQ(shown(session_holder_live_with(row, no_roster)), "unknown: lsof could not answer: lsof failed to start");
  }
  // An id without a rollout file is unknown as well, because there is no file whose holders could
  // be asked for.
  row.harness_session_id = "019b-none";
  EXPECT_EQ(shown(session_holder_live_with(row, no_roster)), "unknown: no codex rollout located for session 019b-none");
  // An unset id takes the same path and prints as nothing, hence the trailing space in the
  // expected reason.
  row.harness_session_id.reset();
  EXPECT_EQ(shown(session_holder_live_with(row, no_roster)), "unknown: no codex rollout located for session ");
  row.harness = "gemini";
  EXPECT_EQ(shown(session_holder_live_with(row, no_roster)), "unknown: no session-holder reader for harness gemini");
}

TEST(SessionHolder, AClaudeSessionIsAskedOfItsRecordsThenOfTheRoster) {
  jiv::testing::EnvScope env({{"HOME", tree().string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  state::RegistryEntry row;
  row.name = "c1";
  row.harness = "claude";
  row.short_id = "ab12cd34";
  row.harness_session_id = "ab12cd34-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  row.status = state::AgentStatus::Idle;
  // Counts the roster reads, to show which answers needed the roster and which came from the
  // records alone.
  int roster_reads = 0;
  claude_roster::ClaudeAgentsSnapshot roster;
  // Captures by reference, so a row pushed into `roster` later is seen by the next read.
  auto read_roster = [&] {
    ++roster_reads;
    return roster;
  };
  // No sessions directory can be read: the roster decides.
  const std::string unreadable = "claude sessions dir unreadable: " + (tree() / ".claude" / "sessions").string();
  // An empty roster is no proof of death, so the reason joins both failures: the unreadable
  // directory and the silent roster.
  EXPECT_EQ(shown(session_holder_live_with(row, read_roster)),
            "unknown: " + unreadable + "; claude roster shows no terminal state and no dead pid for this session");
  // The roster row carries the short id of the session, and its terminal state is enough for gone.
  roster.rows.push_back(claude_roster::ClaudeAgentRow::make("ab12cd34", "stopped"));
  EXPECT_EQ(shown(session_holder_live_with(row, read_roster)), "gone: row ab12cd34 present, state stopped");
  EXPECT_EQ(roster_reads, 2);

  // A live process whose record carries its start time holds the session, proven.
  const auto pid = static_cast<int64_t>(::getpid());
  // The test process serves as the live holder, so its real start time has to go into the record.
  auto ms = claims::process_create_time_ms(pid);
  ASSERT_TRUE(ms);
  // Drops the milliseconds, as the stamp holds whole seconds: 5789 ms becomes 5 s, and the reader
  // must still accept it as a match.
  std::time_t secs = static_cast<std::time_t>(*ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[64];
  ASSERT_GT(std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tm), 0u);
  const fs::path record = tree() / ".claude" / "sessions" / "1.json";
  // The doubled braces are fmt escapes, each pair leaving one JSON brace in the file.
  write_file(record, fmt::format(R"({{"pid":{},"sessionId":"{}","procStart":"{}","kind":"interactive"}})", pid,
                                 *row.harness_session_id, stamp));
  EXPECT_EQ(shown(session_holder_live_with(row, read_roster)),
            fmt::format("live pid {} holds claude session ab12cd34 (interactive record, start time matches) single "
                        "true pid {} proven true",
                        pid, pid));
  // A record of no live process: the session is not held.
  write_file(record,
             fmt::format(R"({{"pid":2147483000,"sessionId":"{}","procStart":"{}"}})", *row.harness_session_id, stamp));
  // The roster still lists the session as stopped, but the evidence names the record directory, so
  // the gone comes from the records.
  EXPECT_EQ(shown(session_holder_live_with(row, read_roster)),
            "gone: no live claude process records session ab12cd34 (1 record dir read)");
  EXPECT_EQ(roster_reads, 2) << "the records answered; the roster is not read";
}

}  // namespace
}  // namespace jiv::pane_stop
