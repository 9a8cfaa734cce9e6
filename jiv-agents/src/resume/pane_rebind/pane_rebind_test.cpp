// The pane-rebind verb: its usage table, the refusals that leave the registry
// as it was, and a rebind that replaces the pane, stamps the live pid's start
// time and marks the row live; the road through the built program.
#include "resume/pane_rebind/pane_rebind.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_doc.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace jiv::pane_rebind {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Words = std::vector<std::string>;

const char* kNeeds = "pane-rebind: needs --harness, --session, --mux-session, --pane > 0 and --pid > 1\n";

struct Outcome {
  int code = -1;
  std::string out, err;
};

Outcome rebind_verb(const Words& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.code = run(words);
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

fs::path registry() { return paths::AgentsHome::from_env().registry_json(); }

// The registry written whole, as another writer may have left it.
void write_rows(const std::string& rows) {
  t::write_file(registry(),
                R"({"schema_version":)" + std::to_string(state::kRegistrySchemaVersion) + R"(,"agents":[)" + rows + "]}");
}

std::string row(const std::string& name, const std::string& harness, const std::string& sid,
                const std::string& extra = "") {
  return R"({"name":")" + name + R"(","harness":")" + harness + R"(","harness_session_id":")" + sid +
         R"(","cwd":"/w","status":"exited","mux":{"session":"old","pane_id":3})" + extra + "}";
}

Words full(const std::string& harness, const std::string& pid, const std::string& pane = "9") {
  return {"--harness", harness, "--session", "S1", "--mux-session", "main", "--pane", pane, "--pid", pid};
}

TEST(PaneRebind, UsageErrorsTouchNothing) {
  write_rows(row("w1", "codex", "S1"));
  const std::string before = t::read_file(registry());
  struct Case {
    Words words;
    std::string err;
  } cases[] = {
      {{}, kNeeds},
      {full("codex", "1"), kNeeds},
      {full("codex", "4242", "0"), kNeeds},
      {full("codex", "abc"), "pane-rebind: --pid needs a number\n"},
      {full("codex", "4294967296"), "pane-rebind: --pid needs a number\n"},
      {full("codex", "4242", "x"), "pane-rebind: --pane needs a number\n"},
      {full("codex", "4242", ""), "pane-rebind: --pane needs a number\n"},
      {full("   ", "4242"), kNeeds},
      {{"--pane=3"}, "pane-rebind: unknown argument \"--pane=3\"\n"},
      {{"--harness", "codex", "--session"}, "pane-rebind: --session needs a value\n"},
      {{"--harness", "codex", "stray"}, "pane-rebind: unknown argument \"stray\"\n"},
      {full("codex", std::to_string(::getpid())),
       "pane-rebind: --pid " + std::to_string(::getpid()) + " is this process or its ancestor\n"},
      {full("codex", std::to_string(::getppid())),
       "pane-rebind: --pid " + std::to_string(::getppid()) + " is this process or its ancestor\n"},
  };
  for (const auto& c : cases) {
    auto o = rebind_verb(c.words);
    EXPECT_EQ(o.code, 2) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(t::read_file(registry()), before);
}

TEST(PaneRebind, RefusedChangesLeaveTheRowsAsTheyWere) {
  t::ChildProcesses kids;
  const std::string pid = std::to_string(kids.sleeper());
  // The second row names its harness only through its legacy provider: the store
  // keys it apart, but a rebind by harness finds both.
  write_rows(row("w1", "codex", "S1") + "," + row("w2", "", "S1", R"(,"legacy_provider":"codex")") + "," +
             R"({"name":"c1","harness":"claude","harness_session_id":"S2","cwd":"/w","short_id":"1a2b3c4d"})");
  // What a rebind writes, row by row.
  auto rows_now = [] {
    auto reg = registry_read::load(registry());
    EXPECT_TRUE(reg) << reg.error().message();
    std::vector<std::string> out;
    if (reg)
      for (const auto& r : reg->agents)
        out.push_back(r.name + " " + (r.mux ? r.mux->session + ":" + std::to_string(r.mux->pane_id) : "-") + " " +
                      std::to_string(r.pid.value_or(0)) + " " + std::to_string(r.pid_start_time.value_or(0)) + " " +
                      std::string(state::status_word(r.status)));
    return out;
  };
  const auto before = rows_now();
  auto two = rebind_verb(full("codex", pid));
  EXPECT_EQ(two.code, 3);
  EXPECT_EQ(two.err, "pane-rebind: 2 rows carry harness \"codex\" session \"S1\"; rebind by exact name instead\n");
  // A value with a leading space passes the check, then names no row.
  auto spaced = rebind_verb(full(" codex", pid));
  EXPECT_EQ(spaced.code, 3);
  EXPECT_EQ(spaced.err, "pane-rebind: no row carries harness \" codex\" session \"S1\"\n");
  // A row with a background reference may not carry a pane as well: the row check refuses the save.
  Words claude{"--harness", "claude", "--session", "S2", "--mux-session", "main", "--pane", "9", "--pid", pid};
  auto both = rebind_verb(claude);
  EXPECT_EQ(both.code, 3);
  EXPECT_NE(both.err.find("carries a mux ref alongside a worker/bg ref"), std::string::npos) << both.err;
  EXPECT_EQ(rows_now(), before);
}

TEST(PaneRebind, TheRowPointsAtThePaneAndIsLive) {
  t::ChildProcesses kids;
  const pid_t sleeper = kids.sleeper();
  write_rows(row("w1", "codex", "S1") + "," + row("g1", "gemini", "S2"));
  auto o = rebind_verb(full("codex", std::to_string(sleeper)));
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, R"({"rebound":"w1","mux":{"session":"main","pane_id":9},"pid":)" + std::to_string(sleeper) +
                       R"(,"status":"live"})"
                       "\n");
  auto reg = registry_read::load(registry());
  ASSERT_TRUE(reg);
  const auto& w1 = reg->agents[0];
  EXPECT_EQ(w1.mux, (state::MuxRef{"main", 9}));
  EXPECT_EQ(w1.pid, static_cast<uint32_t>(sleeper));
  EXPECT_EQ(w1.pid_start_time, process_proof::process_start_time(static_cast<uint32_t>(sleeper)));
  EXPECT_EQ(w1.status, state::AgentStatus::Live);
  EXPECT_EQ(reg->agents[1].mux, (state::MuxRef{"old", 3}));

  // A pid gone by the time of the change gets no start time, and the row is still rebound.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto gone = rebind(registry(), Target{"gemini", "S2", "side", 4, static_cast<uint32_t>(child)});
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(*gone, "g1");
  auto after = registry_read::load(registry());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->agents[1].mux, (state::MuxRef{"side", 4}));
  EXPECT_FALSE(after->agents[1].pid_start_time);
  EXPECT_EQ(after->agents[1].status, state::AgentStatus::Live);
}

TEST(PaneRebind, TheBuiltProgram) {
  t::ChildProcesses kids;
  const pid_t sleeper = kids.sleeper();
  write_rows(row("w1", "codex", "S1"));
  auto r = t::run({t::bin("jiv-agents").string(), "pane-rebind", "--harness", "codex", "--session", "S1",
                   "--mux-session", "main", "--pane", "+12", "--pid", std::to_string(sleeper), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, R"({"rebound":"w1","mux":{"session":"main","pane_id":12},"pid":)" + std::to_string(sleeper) +
                       R"(,"status":"live"})"
                       "\n");
  auto none = t::run({t::bin("jiv-agents").string(), "pane-rebind"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err, kNeeds);
}

}  // namespace
}  // namespace jiv::pane_rebind
