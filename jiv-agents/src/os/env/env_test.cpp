#include "os/env/env.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/testkit/test_env.h"
#include "os/env/internal/process_state.h"
#include "os/env/variables.h"

namespace env = jiv::env;

namespace {

TEST(Env, SetEmptyAndUnsetAreThreeDifferentAnswers) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> var;
    std::optional<std::string> nonempty;
    bool is_set;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"", "", std::nullopt, true},
      {" ", " ", " ", true},
      {"a=b", "a=b", "a=b", true},
  };
  for (const auto& c : cases) {
    jiv::testing::EnvScope scope("JIV_ENV_SERVICE_PROBE", c.value);
    EXPECT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), c.var);
    EXPECT_EQ(env::nonempty("JIV_ENV_SERVICE_PROBE"), c.nonempty);
    EXPECT_EQ(env::is_set("JIV_ENV_SERVICE_PROBE"), c.is_set);
  }
}

TEST(Env, ReadsTheCurrentValueEveryTime) {
  jiv::testing::EnvScope scope("JIV_ENV_SERVICE_PROBE", "one");
  ASSERT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), "one");
  {
    jiv::testing::EnvScope inner("JIV_ENV_SERVICE_PROBE", "two");
    EXPECT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), "two");
  }
  EXPECT_EQ(env::var("JIV_ENV_SERVICE_PROBE"), "one");
}

TEST(Env, AReadTheTableDoesNotAllowIsRecordedOnceAndTaken) {
  ASSERT_TRUE(env::take_stray_reads().empty());
  jiv::testing::EnvScope scope({{"JIV_ENV_UNLISTED_PROBE", "x"}, {"JIV_TEST_HERMETIC", "1"}});
  // Reads the table allows: a setting plainly, a switch as a switch.
  (void)env::var("HOME");
  (void)env::operator_switch("JIV_TEST_HERMETIC");
  EXPECT_TRUE(env::take_stray_reads().empty());
  // An unlisted name, twice; a switch read plainly; a setting read as a switch.
  const char* unlisted = "JIV_ENV_UNLISTED_PROBE";  // not a literal: the source check would refuse one
  (void)env::var(unlisted);
  (void)env::is_set(unlisted);
  (void)env::var("JIV_TEST_HERMETIC");
  (void)env::operator_switch("HOME");
  EXPECT_EQ(env::take_stray_reads(), (std::vector<std::string>{"JIV_ENV_UNLISTED_PROBE", "JIV_TEST_HERMETIC", "HOME"}));
  EXPECT_TRUE(env::take_stray_reads().empty());
  // A name the operator's own text supplies is no read of the table's.
  (void)env::configured(unlisted);
  EXPECT_TRUE(env::take_stray_reads().empty());
}

std::vector<std::pair<std::string, std::string>>& journaled() {
  static std::vector<std::pair<std::string, std::string>> uses;
  return uses;
}

void record_use(const env::Variable& row, std::string_view value, bool honoured) {
  journaled().emplace_back(std::string(row.name), std::string(value) + (honoured ? "" : " refused"));
}

// Installs the recording journal for one test.
struct RecordingJournal {
  RecordingJournal() {
    journaled().clear();
    env::set_switch_journal(&record_use);
  }
  ~RecordingJournal() { env::set_switch_journal(nullptr); }
};

// Every switch the table names, read the way the programs read it.
std::vector<std::string> named_switches() {
  std::vector<std::string> out;
  for (const auto& v : env::variables())
    if (v.setter == env::Setter::Operator && v.name.back() != '*') out.emplace_back(v.name);
  return out;
}

TEST(Env, EverySwitchIsIgnoredInAnAgentsProcessAndJournaledOnceOutsideIt) {
  const auto names = named_switches();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    RecordingJournal j;
    const env::Variable* row = env::find(name);
    ASSERT_NE(row, nullptr) << name;

    jiv::testing::EnvScope agent({{name, "1"}, {"JIV_AGENT_SELF", "agent-1"}});
    EXPECT_EQ(env::operator_switch(name.c_str()), std::nullopt) << name;
    EXPECT_EQ(env::ignored_switch(name.c_str()), "1") << name;
    EXPECT_TRUE(journaled().empty()) << name;

    // An empty JIV_AGENT_SELF is the operator's, as the spawn gate counts it.
    for (std::optional<std::string> op : {std::optional<std::string>(), std::optional<std::string>("")}) {
      jiv::testing::EnvScope operator_side("JIV_AGENT_SELF", op);
      EXPECT_EQ(env::operator_switch(name.c_str()), "1") << name;
      EXPECT_EQ(env::ignored_switch(name.c_str()), std::nullopt) << name;
    }
    using Uses = std::vector<std::pair<std::string, std::string>>;
    const Uses want = row->own_journal ? Uses{} : Uses{{name, "1"}};
    EXPECT_EQ(journaled(), want) << name;
  }
}

TEST(Env, AnUnsetSwitchIsNeitherHonouredNorJournaled) {
  RecordingJournal j;
  jiv::testing::EnvScope unset({{"JIV_TEST_HERMETIC", std::nullopt}, {"JIV_AGENT_SELF", std::nullopt}});
  EXPECT_EQ(env::operator_switch("JIV_TEST_HERMETIC"), std::nullopt);
  EXPECT_TRUE(journaled().empty());
}

TEST(Env, AgentProcessFollowsJivAgentSelfSetAndNotEmpty) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {" ", true}, {"agent-1", true}};
  for (const auto& [value, agent] : cases) {
    jiv::testing::EnvScope e("JIV_AGENT_SELF", value);
    EXPECT_EQ(env::agent_process(), agent) << value.value_or("<unset>");
  }
}

// A shell started as `program` (a link to /bin/sh named as the test wants, with
// `env` its environment) that starts a child of its own; the child's pid, and
// the whole group killed when the test ends.
class Lineage {
 public:
  Lineage(const std::string& name, std::vector<std::string> env) {
    namespace fs = std::filesystem;
    const fs::path dir = jiv::testing::tree() / "lineage";
    fs::create_directories(dir);
    const fs::path program = dir / name;
    fs::create_symlink("/bin/sh", program);
    const fs::path out = dir / (name + ".pid");
    std::vector<std::string> argv{program.string(), "-c", "env -u JIV_AGENT_SELF sleep 600 & echo $! >\"$1\"; wait", "sh", out.string()};
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    jiv::testing::eventually([&] { return !jiv::testing::read_file(out).empty(); });
    child_ = static_cast<std::uint32_t>(std::stoul(jiv::testing::read_file(out)));
  }
  ~Lineage() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t child() const { return child_; }

 private:
  pid_t pid_ = -1;
  std::uint32_t child_ = 0;
};

TEST(EnvLineage, AProcessDescendsFromAnAgentByItsHarnessParentOrItsParentsOwnMarker) {
  const std::vector<std::string> path{"PATH=/usr/bin:/bin"};
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> env;
    bool agent;
  };
  const Case cases[] = {
      {"a stand-in harness", "claude", path, true},
      {"a harness word as the program", "codex", path, true},
      {"a parent started with the agent marker", "agent-shell", {"PATH=/usr/bin:/bin", "JIV_AGENT_SELF=ann"}, true},
      {"the operator's shell", "sh", path, false},
      {"a program only named after a harness", "e2e_claude_driver_test", path, false},
      {"an empty marker, the operator's", "empty-shell", {"PATH=/usr/bin:/bin", "JIV_AGENT_SELF="}, false},
  };
  for (const auto& c : cases) {
    Lineage l(c.program, c.env);
    ASSERT_NE(l.child(), 0u) << c.name;
    EXPECT_EQ(env::internal::lineage_from(l.child()), c.agent) << c.name;
  }
  // The test's own process is the operator's: every switch the suite sets is honoured.
  EXPECT_FALSE(env::internal::lineage_from(static_cast<std::uint32_t>(::getpid())));
}

// The process as a descendant of an agent for one scope: the walk is done once
// per process, so the test sets its answer where the walk keeps it.
struct AsAgentsDescendant {
  AsAgentsDescendant() {
    (void)env::agent_lineage();
    env::internal::process_state().lineage = true;
  }
  ~AsAgentsDescendant() { env::internal::process_state().lineage = false; }
};

TEST(EnvLineage, AnAgentsDescendantWithoutItsMarkerTurnsNoSwitchAndItsRefusalIsJournaledOnce) {
  const auto names = named_switches();
  RecordingJournal j;
  {
    AsAgentsDescendant agent;
    for (const auto& name : names) {
      jiv::testing::EnvScope unmarked({{name, "1"}, {"JIV_AGENT_SELF", std::nullopt}});
      EXPECT_EQ(env::operator_switch(name.c_str()), std::nullopt) << name;
      EXPECT_EQ(env::operator_switch(name.c_str()), std::nullopt) << name;
      EXPECT_EQ(env::ignored_switch(name.c_str()), "1") << name;
    }
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& name : names) want.emplace_back(name, "1 refused");
  EXPECT_EQ(journaled(), want);
  // The operator's process, the same switches: honoured.
  jiv::testing::EnvScope op({{"JIV_TEST_HERMETIC", "1"}, {"JIV_AGENT_SELF", std::nullopt}});
  EXPECT_EQ(env::operator_switch("JIV_TEST_HERMETIC"), "1");
}

}  // namespace
