/*
 * Pins the helpers that backlog verbs run around their own write, mostly as tables of cases giving
 * an input, the expected result and the exact text on stderr. The later tests go through real
 * process state: the tracker variable, the working directory, a journal database on disk and a
 * fake interpreter run as a child process. The variable and the directory belong to the whole
 * process, so a test that changes them has to put them back before the next one runs.
 */
#include "backlog/workflow_verbs/workflow_verbs.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/workflow_verbs/done_verb.h"
#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "store/store_conn/store_conn.h"

namespace jiv::backlog::workflow_verbs {
namespace {

using json_text::Json;
namespace me = merge_evidence;

// Splitting and trimming come before the repeat check, so " y " is dropped as a repeat of the "y"
// cut from "x,y". Arguments made only of commas and blanks give an empty list, not a list of empty
// ids.
TEST(WorkflowFrame, ExpandIdArgsSplitsTrimsAndDropsRepeats) {
  EXPECT_EQ(expand_id_args({"x,y", " y ", ""}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(expand_id_args({"a, b,,a"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(expand_id_args({" , ", ","}).empty());
}

// The variant holds either the ids or the exit code, and comparing variants also checks which of
// the two is held. One bad id refuses the whole call: the valid ab-1234abcd ahead of "nonsense" is
// not returned.
TEST(WorkflowFrame, ExpandValidIdsRefusesEmptyAndForeignIds) {
  struct Case {
    std::vector<std::string> args;
    std::variant<std::vector<std::string>, int> result;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"ab-1234abcd, ab-77"}, std::vector<std::string>{"ab-1234abcd", "ab-77"}, ""},
      {{" ,"}, 1, "Error: at least one task_id is required\n"},
      {{"ab-1234abcd", "nonsense"}, 1, "Error: task_id must be a <prefix>-<4..8 hex> node id, got 'nonsense'\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The call sits between starting and ending the capture, so each case is compared with its own
    // stderr output alone, and a success must print nothing.
    auto r = expand_valid_ids(c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(r, c.result);
  }
}

// Only words that begin with two dashes are split, so "-m=x" stays whole. "--reason=a=b" keeps its
// second equals sign in the value, and "--note=" yields an empty word so that the flag still has a
// value after it.
TEST(WorkflowFrame, SplitFlagValuesAtTheFirstEquals) {
  EXPECT_EQ(split_flag_values({"--reason=a=b", "--=x", "--note=", "-m=x", "plain", "--flag"}),
            (std::vector<std::string>{"--reason", "a=b", "--", "x", "--note", "", "-m=x", "plain", "--flag"}));
}

TEST(WorkflowFrame, RequireNodesNamesTheMissingInOrder) {
  // The last row is a bare string with no id, which the lookup must pass over without failing.
  const std::vector<Json> rows = {Json{{"id", "ab-1111"}}, Json{{"id", "ab-2222"}}, Json("junk")};
  // A shortened id is enough: "ab-2" counts as found through the row ab-2222.
  EXPECT_EQ(require_nodes(rows, {"ab-1111", "ab-2"}), std::nullopt);
  EXPECT_EQ(require_nodes(rows, {"zz-1", "ab-1111", "ab-9"}), "feature(s) not found: zz-1, ab-9");
}

// A merged result whose URL ends in 7 picks the second reference, while an unknown URL falls back
// to the first, 5. An open result never falls back: without its own number it gives none, even
// though references exist.
TEST(WorkflowFrame, EvidencePrNumber) {
  const std::vector<me::PrRef> refs = {{5, "https://github.com/o/r/pull/5"}, {7, "https://github.com/o/r/pull/7"}};
  struct Case {
    std::string name;
    me::MergeEvidence evidence;
    std::vector<me::PrRef> refs;
    std::optional<std::int64_t> number;
  };
  auto ev = [](me::MergeVerdict v, std::optional<std::string> url = {}, std::optional<std::int64_t> open = {}) {
    me::MergeEvidence e;
    e.verdict = v;
    e.url = std::move(url);
    e.open_pr = open;
    return e;
  };
  using V = me::MergeVerdict;
  const std::vector<Case> cases = {
      {"merged url matches the second", ev(V::merged, "https://github.com/o/r/pull/7"), refs, 7},
      {"merged url matches none", ev(V::merged, "https://github.com/o/r/pull/9"), refs, 5},
      {"merged without url", ev(V::merged), refs, 5},
      {"open with its number", ev(V::open, std::nullopt, 42), refs, 42},
      {"open without a number", ev(V::open), refs, std::nullopt},
      {"unavailable", ev(V::unavailable), refs, 5},
      {"refused", ev(V::refused), refs, 5},
      {"refused without refs", ev(V::refused), {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(evidence_pr_number(c.evidence, c.refs), c.number) << c.name;
}

// An unset, empty or blank value means the graph. Any other value is compared untrimmed, so "
// graph" is refused, and its leading space shows up as a double space in the expected message.
TEST(WorkflowFrame, BackendRefusalNamesTheBackendAsSet) {
  struct Case {
    const char* value;  // null: unset
    bool refused;
    std::string err;
  };
  const std::string tail = " tracker backend it is refused. Track the item in the tracker by its id.\n";
  const std::vector<Case> cases = {
      {nullptr, false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"graph", false, ""},
      {" graph", true, "jiv backlog done: this verb owns graph state; under the  graph" + tail},
      {"linear", true, "jiv backlog done: this verb owns graph state; under the linear" + tail},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("JIV_TRACKER_BACKEND", c.value, 1);
    else ::unsetenv("JIV_TRACKER_BACKEND");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refuse_non_graph_backend("done"), c.refused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
  }
  ::unsetenv("JIV_TRACKER_BACKEND");
}

TEST(WorkflowFrame, EmitEventWritesOwnerOnlyUnderTheProjectSpace) {
  const auto project = jiv::testing::tree() / "project";
  std::filesystem::create_directories(project);
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(project.c_str()), 0);
  // The event carries no path, so the project it belongs to comes from the working directory set
  // just above.
  emit_event("dispatch_selection_diverged", Json{{"node_id", "ab-1234"}});
  // Resolved while still inside the project, because the lookup starts from the current path.
  const auto space = paths::space_dir_opt(std::filesystem::current_path());
  // Going back before the remaining assertions matters: a failed ASSERT returns at once and would
  // leave later tests in the project directory.
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_TRUE(space);
  struct stat st {};
  ASSERT_EQ(::stat(space->c_str(), &st), 0);
  // The mask keeps just the permission bits, dropping the file type that stat also reports in
  // st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string journal;
  auto c = store_conn::open_read(*space / "events.db");
  ASSERT_TRUE(c);
  auto q = c->prepare("SELECT line FROM events ORDER BY seq");
  while (q && *q->step()) journal += q->col_text(0);
  // The quotes are part of the search, so the type must appear as a complete JSON string and not
  // as a piece of a longer one.
  EXPECT_NE(journal.find("\"dispatch_selection_diverged\""), std::string::npos) << journal;
  EXPECT_NE(journal.find("ab-1234"), std::string::npos);
}

TEST(RetroHook, ThePayloadGoesOnStdinAndAHungHookIsKilledAtTheLimit) {
  const auto fake = testing::tree() / "fake";
  testing::EnvScope py("JIV_PY", testing::fake_bin("jiv-py").string());
  testing::EnvScope dir("JIV_FAKE_DIR", fake.string());
  EXPECT_TRUE(run_retro_hook(R"({"id":"ab-1"})", std::chrono::seconds(20)));
  {
    // Far past the limit: only the kill ends the wait.
    testing::EnvScope slow("FAKE_JIV_PY_DELAY_MS", "600000");
    // The fake would wait ten minutes against a limit of 300 milliseconds, so a false result here
    // has to come from the limit.
    EXPECT_FALSE(run_retro_hook(R"({"id":"ab-2"})", std::chrono::milliseconds(300)));
  }
  std::vector<nlohmann::json> calls;
  std::istringstream in(testing::read_file(fake / "calls.jsonl"));
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  // The killed call must be on record too, which means the fake logs its arguments and stdin
  // before it starts to wait.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["argv"][0], "-c");
  EXPECT_EQ(calls[0]["stdin"], R"({"id":"ab-1"})");
  EXPECT_EQ(calls[1]["stdin"], R"({"id":"ab-2"})");
  // The node's text never rides the command line.
  EXPECT_EQ(calls[1]["argv"].dump().find("ab-2"), std::string::npos);
}

}  // namespace
}  // namespace jiv::backlog::workflow_verbs
