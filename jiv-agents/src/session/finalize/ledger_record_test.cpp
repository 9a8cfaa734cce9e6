/*
 * Drives the ledger write against a fake interpreter whose answers, exit codes, crashes and hangs
 * are set by environment knobs. The tests compare three things: the argument lists the interpreter
 * was started with, in order, the returned error, and what reached standard error. Together they
 * hold the rule that a cost failure is merely printed while a register failure is returned. The
 * last tests cover an interpreter that cannot start, a hung child, and a project that holds a
 * front-end tree of its own.
 */
#include "session/finalize/ledger_record.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/testkit/test_env.h"
#include "session/finalize/testing/front_end_fixture.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using Strings = std::vector<std::string>;
using Knobs = std::map<std::string, std::optional<std::string>>;

// Keeps the returned error apart from the printed text, because the two failures are told apart by
// where they appear.
struct LedgerOutcome {
  Result<void, std::string> result;
  std::string err;
};

LedgerOutcome record_ledger(const fs::path& project, std::string_view key,
                            std::chrono::milliseconds limit = kModuleStepLimit) {
  ::testing::internal::CaptureStderr();
  auto r = write_ledger_record(project, "/s/.jiv/target-state.md", key, "NoWork", limit);
  // Braced initializers are evaluated left to right, and the capture ends here, after the write
  // has finished.
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

fs::path ledger_project() {
  fs::path p = t::tree() / "project";
  fs::create_directories(p);
  return p;
}

// `runs` lists every interpreter start in order, so a case also fails on an extra, missing or
// swapped run. A blank cost must give the same register call as a failed read, without a message.
TEST(LedgerRecord, TheCostReadFeedsTheRegister) {
  const Strings cost_read = session_cost_args("k-1");
  const Strings no_cost = register_args("/s/.jiv/target-state.md", "k-1", "NoWork", std::nullopt);
  struct Case {
    const char* name;
    Knobs knobs;
    std::string key;
    std::vector<Strings> runs;
    std::string err;
  } cases[] = {
      {"no key: no cost read, an empty second word",
       {},
       "",
       {register_args("/s/.jiv/target-state.md", "", "NoWork", std::nullopt)},
       ""},
      {"a cost is passed on verbatim",
       {},
       "k-1",
       {cost_read, register_args("/s/.jiv/target-state.md", "k-1", "NoWork", R"({"cost_usd": 1.5})")},
       ""},
      {"a blank cost is none", {{"FAKE_PYTHON_COST_JSON", "   "}}, "k-1", {cost_read, no_cost}, ""},
      {"a failed cost read is printed and the register still runs",
       {{"FAKE_PYTHON_SESSION_COST_EXIT", "2"}, {"FAKE_PYTHON_SESSION_COST_STDERR", "  no such session\n"}},
       "k-1",
       {cost_read, no_cost},
       "finalize: jiv.cost._session_cost exit Some(2): no such session\n"},
  };
  for (const auto& c : cases) {
    // A new fake for each case applies that case's knobs and starts with an empty call record.
    jiv::testing::FrontEnd fe(c.knobs);
    auto got = record_ledger(ledger_project(), c.key);
    EXPECT_TRUE(got.result) << c.name << ": " << (got.result ? "" : got.result.error());
    EXPECT_EQ(fe.argvs("python3"), c.runs) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// The empty key skips the cost read, so the register is the one run and standard error must stay
// empty. The crash ends in a signal and leaves no error text, hence "exit None: " with nothing
// after the colon.
TEST(LedgerRecord, AFailedRegisterIsTheError) {
  struct Case {
    Knobs knobs;
    std::string error;
  } cases[] = {
      {{{"FAKE_PYTHON_REGISTER_EXIT", "1"}, {"FAKE_PYTHON_REGISTER_STDERR", "boom\n"}},
       "jiv.cost._register exit Some(1): boom"},
      {{{"FAKE_PYTHON_REGISTER_CRASH", "1"}}, "jiv.cost._register exit None: "},
  };
  for (const auto& c : cases) {
    jiv::testing::FrontEnd fe(c.knobs);
    auto got = record_ledger(ledger_project(), "");
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error(), c.error);
    EXPECT_EQ(got.err, "");
  }
}

TEST(LedgerRecord, AnInterpreterThatCannotStartFailsTheRegister) {
  jiv::testing::FrontEnd fe;
  // The tree's interpreter is a file that cannot be run.
  fs::remove(fe.python);
  t::write_file(fe.python, "not a program");
  // Without execute permission the file cannot be started, so both runs fail to spawn: the cost
  // read's failure is printed and the register's is returned.
  fs::permissions(fe.python, fs::perms::owner_read | fs::perms::owner_write);
  auto got = record_ledger(ledger_project(), "k-1");
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error().rfind("jiv.cost._register spawn failed: ", 0), 0u) << got.result.error();
  EXPECT_EQ(got.err.rfind("finalize: jiv.cost._session_cost spawn failed: ", 0), 0u) << got.err;
}

TEST(LedgerRecord, AHungRegisterFailsAtItsLimitAndLeavesNoProcess) {
  jiv::testing::FrontEnd fe(Knobs{{"FAKE_PYTHON_HANG", "jiv.cost._register"}});
  // The one-second limit applies to both runs, but just the register hangs; the cost read has to
  // answer within it.
  auto got = record_ledger(ledger_project(), "k-1", std::chrono::milliseconds(1000));
  ASSERT_FALSE(got.result);
  EXPECT_EQ(got.result.error(), "jiv.cost._register timed out after 1s");
  // The cost read before it answered; the register and the child it left are gone.
  EXPECT_EQ(fe.argvs("python3").size(), 2u);
  std::istringstream pids(t::read_file(fe.fake_dir / "python3-hang.pids"));
  long pid = 0;
  int seen = 0;
  while (pids >> pid) {
    ++seen;
    EXPECT_FALSE(jiv::testing::process_runs(pid)) << pid;
  }
  // Without this count an empty pid file would skip the loop and let the test pass having checked
  // nothing.
  EXPECT_EQ(seen, 2);
}

TEST(LedgerRecord, AWorkingDirectoryWithItsOwnFrontEndTreeIsNeverUsed) {
  jiv::testing::FrontEnd fe;
  // The project carries a tree of its own, with the same stand-in as its interpreter.
  const fs::path repo = ledger_project();
  jiv::testing::make_front_end_tree(repo);
  fs::create_directories(repo / ".git");
  // Started once from inside the project's own `cli` directory and once from its root, the two
  // places where a lookup relative to the working directory could find the wrong tree.
  ASSERT_TRUE(record_ledger(repo / "cli", "k-1").result);
  ASSERT_TRUE(record_ledger(repo, "k-1").result);
  auto calls = fe.calls();
  // Two sessions, each with a cost read and a register.
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    // Both the program and the import path must come from the fixture's tree; a match on one alone
    // could still load the project's modules.
    EXPECT_EQ(c["program"], (fs::canonical(fe.root) / "cli/.venv/bin/python3").string());
    EXPECT_EQ(c["env"]["PYTHONPATH"], (fs::canonical(fe.root) / "cli/src").string());
  }
}

}  // namespace
}  // namespace jiv::finalize
