/*
 * Checks the staleness decision against a made-up machine, then against the real process table,
 * and last through the whole snapshot. The made-up machine counts the reads of its table, so the
 * cases pin down both the ids found and whether the table was needed at all. The snapshot test
 * points the environment at a registry, a config and an account roster in the test tree before it
 * asks for the live ids.
 */
#include "mux/rows/argv_witness.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/census/census.h"

namespace jiv::mux_rows::argv_witness {
namespace {

using Ids = std::set<std::string>;

// A machine where pid 100 runs (started at 5,000,000 µs), pid 200 runs with an unreadable start, and
// some process runs a program naming session "live-uuid".
struct Machine {
  // When false, the view answers none for the command lines, as an unlistable process table does.
  bool table_readable = true;
  int table_reads = 0;
  // The first function of the view holds `this`, so the Machine must outlive the view made from
  // it.
  ProcessView view() {
    return ProcessView{[this]() -> std::optional<std::vector<std::string>> {
                         ++table_reads;
                         if (!table_readable) return std::nullopt;
                         // The session id sits inside a longer command, so finding it shows that
                         // lines are searched for a substring.
                         return std::vector<std::string>{"/sbin/init", "claude --resume live-uuid"};
                       },
                       [](int32_t pid) { return pid == 100 || pid == 200; },
                       [](int32_t pid) -> std::optional<uint64_t> {
                         if (pid == 100) return 5'000'000;
                         return std::nullopt;
                       }};
  }
};

// Builds a claude row with the fixed short id abcd1234, `body` adding the fields under test. Cases
// that need another harness or other keys spell out their whole row.
std::string row(const std::string& body) { return "{\"harness\":\"claude\",\"short_id\":\"abcd1234\"," + body + "}"; }

// For the start times, pid 100 really started at 5,000,000 µs. A record of 5,000,001 is one
// microsecond off and counts as the same process, while 9,000,000 is four seconds off and makes
// the row stale.
TEST(ArgvWitness, StaleClaimsOfLife) {
  struct Case {
    const char* what;
    std::string rows;
    std::optional<Ids> want;
    // 1 when the pid test left a stale candidate, even if its session then clears it; 0 when the
    // answer was settled without command lines.
    int table_reads;
  } cases[] = {
      {"pid 0 is out of range", row(R"("status":"busy","pid":0)"), Ids{"abcd1234"}, 1},
      {"pid 0 but the session still runs", row(R"("status":"busy","pid":0,"claude_session_uuid":"live-uuid")"), Ids{},
       1},
      {"a gone pid", row(R"("pid":4242,"harness_session_id":"gone-uuid")"), Ids{"abcd1234"}, 1},
      {"alive without a start time", row(R"("pid":100)"), Ids{}, 0},
      {"alive, the same start", row(R"("pid":100,"pid_start_time":5000001)"), Ids{}, 0},
      {"alive, another process's start", row(R"("pid":100,"pid_start_time":9000000)"), Ids{"abcd1234"}, 1},
      {"alive, start unreadable", row(R"("pid":200,"pid_start_time":9000000)"), Ids{}, 0},
      {"pid 1 is out of range, but its session runs", row(R"("pid":1,"harness_session_id":"live-uuid")"), Ids{}, 1},
      {"exited is no claim", row(R"("status":"exited","pid":0)"), Ids{}, 0},
      {"permanent_dead is no claim", row(R"("status":"permanent_dead","pid":0)"), Ids{}, 0},
      {"a codex row is never a candidate", R"({"harness":"codex","short_id":"c1","pid":0})", Ids{}, 0},
      {"provider stands in for harness", R"({"provider":"claude","claude_short_id":"p1","pid":0})", Ids{"p1"}, 1},
      {"a pid that is no integer", row(R"("pid":"12")"), Ids{}, 0},
  };
  for (const auto& c : cases) {
    // A new Machine for each case starts the count of reads at 0.
    Machine m;
    EXPECT_EQ(stale_live_attach_ids("{\"agents\":[" + c.rows + "]}", m.view()), c.want) << c.what;
    EXPECT_EQ(m.table_reads, c.table_reads) << c.what << ": the table is read only for a stale claim";
  }
  Machine m;
  // Rows are also found under `entries` when the document has no `agents`.
  EXPECT_EQ(stale_live_attach_ids("{\"entries\":[" + row(R"("pid":0)") + "]}", m.view()), Ids{"abcd1234"});
  EXPECT_EQ(stale_live_attach_ids("not json", m.view()), Ids{});
}

TEST(ArgvWitness, AnUnreadableTableIsUnknownNeverNoneLive) {
  Machine m;
  m.table_readable = false;
  // Pid 0 is out of range, so the row needs the table, and the failed read must come out as none.
  // Pid 100 below exists and has no recorded start, so it never becomes a candidate.
  EXPECT_EQ(stale_live_attach_ids("{\"agents\":[" + row(R"("pid":0)") + "]}", m.view()), std::nullopt);
  EXPECT_EQ(stale_live_attach_ids("{\"agents\":[" + row(R"("pid":100)") + "]}", m.view()), Ids{})
      << "no stale claim, no table needed";
}

TEST(ArgvWitness, TheMachinesProcessTable) {
  const auto lines = live_process_argvs();
  ASSERT_TRUE(lines);
  const auto self = census::own_argv();
  std::string mine;
  // Joined by single blanks as live_process_argvs does it, since the search below compares whole
  // lines.
  for (const auto& w : self) mine += (mine.empty() ? "" : " ") + w;
  EXPECT_NE(std::find(lines->begin(), lines->end(), mine), lines->end()) << "this test's own command line";
  const int32_t pid = static_cast<int32_t>(::getpid());
  const auto start = registry_start_time(pid);
  ASSERT_TRUE(start);
  EXPECT_TRUE(machine().exists(pid));
  // A pid reused by another process is caught by its start time.
  const std::string registry =
      "{\"agents\":[" +
      row("\"pid\":" + std::to_string(pid) + ",\"pid_start_time\":" + std::to_string(*start - 60'000'000)) + "]}";
  // The recorded start lies 60 seconds before the real one, so the running pid is taken for
  // another process. The row has no session id, so no command line can clear it.
  EXPECT_EQ(stale_live_attach_ids(registry, machine()), Ids{"abcd1234"});
  const std::string same =
      "{\"agents\":[" + row("\"pid\":" + std::to_string(pid) + ",\"pid_start_time\":" + std::to_string(*start)) + "]}";
  EXPECT_EQ(stale_live_attach_ids(same, machine()), Ids{});
}

TEST(ArgvWitness, SnapshotKeepsAnIsolatedAccountsWorkersEvenWhenTheirRowIsStale) {
  const auto home = jiv::testing::tree() / "agents";
  const auto account = jiv::testing::tree() / "acct";
  ::setenv("JIV_AGENTS_HOME", home.c_str(), 1);
  // Rows w and v have pid 0 and sessions that no command line names, so both are stale. Row u has
  // pid 100, which the made-up machine runs, and stays live.
  jiv::testing::write_file(home / "registry.json",
                           "{\"agents\":[{\"name\":\"w\",\"harness\":\"claude\",\"short_id\":\"abcd1234\",\"pid\":0,"
                           "\"harness_session_id\":\"abcd1234-0000-4000-8000-000000000001\",\"status\":\"busy\"},"
                           "{\"name\":\"v\",\"harness\":\"claude\",\"short_id\":\"bbbb2222\",\"pid\":0,"
                           "\"harness_session_id\":\"bbbb2222-0000-4000-8000-000000000002\",\"status\":\"busy\"},"
                           "{\"name\":\"u\",\"harness\":\"claude\",\"short_id\":\"cccc3333\",\"pid\":100,"
                           "\"harness_session_id\":\"cccc3333-0000-4000-8000-000000000003\",\"status\":\"busy\"}]}");
  jiv::testing::write_file(jiv::testing::tree() / "config.toml",
                           "[[accounts.records]]\nid = \"work\"\nconfig_dir = \"" + account.string() + "\"\n");
  ::setenv("JIV_GLOBAL_SETTINGS_PATH", (jiv::testing::tree() / "config.toml").c_str(), 1);
  // The roster names w's session but not v's. Its worker is expected under abcd1234, the first
  // eight characters of the sessionId, and not under its key w1.
  jiv::testing::write_file(account / "daemon" / "roster.json",
                           R"({"workers":{"w1":{"sessionId":"abcd1234-0000-4000-8000-000000000001","name":"w"}}})");
  Machine m;
  const auto ids = live_attach_ids_snapshot(m.view());
  // Shows that the config was read and the account found; otherwise the id expected below would
  // have no source.
  ASSERT_EQ(agents_view::isolated_roster_paths().size(), 1u);
  ASSERT_TRUE(ids);
  // Both stale ids were erased, then the account's roster put abcd1234 back. Nothing brings
  // bbbb2222 back.
  EXPECT_EQ(*ids, (Ids{"abcd1234", "cccc3333"})) << "the stale row's id stays only by its account's roster";
  // The two rows with pid 0 still need the table, so the snapshot is unknown although the
  // account's roster can be read.
  m.table_readable = false;
  EXPECT_EQ(live_attach_ids_snapshot(m.view()), std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_rows::argv_witness
