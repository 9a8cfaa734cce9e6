/*
 * Runs the verdict functions over tables of inputs and expected results. Process checks use real
 * pids: the test's own for a running process, and that of a forked child, already exited and
 * waited for, for one that is gone. The other cases use hand-written verdicts and JSON rows, and
 * compare texts as well as kinds where the wording matters.
 */
#include "registry/row/row_verdict.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "registry/row/registry_entry.h"

namespace rv = jiv::row_verdict;

TEST(RowVerdict, PidsOutsideTheProcessRangeAreNeverLive) {
  pid_t dead = fork();
  // _exit ends the child at once, so it neither runs the remaining tests nor flushes output
  // buffers copied from the parent.
  if (dead == 0) _exit(0);
  // Until it is waited for, the child stays a zombie whose pid kill() still finds, and the Dead
  // case would come out Live.
  waitpid(dead, nullptr, 0);
  struct Case {
    std::uint32_t pid;
    rv::Kind kind;
  };
  const Case cases[] = {
      {static_cast<std::uint32_t>(getpid()), rv::Kind::Live},
      {static_cast<std::uint32_t>(dead), rv::Kind::Dead},
      {0, rv::Kind::Unknown},
      {2147483648U, rv::Kind::Unknown},  // would be the process group 2^31 as a signed pid
      {4294967295U, rv::Kind::Unknown},  // would be -1: every process we may signal
  };
  for (const auto& c : cases) {
    jiv::state::RegistryEntry row;
    // Busy is not terminal and the row has no inside-leg report, so the pid alone decides.
    row.status = jiv::state::AgentStatus::Busy;
    row.pid = c.pid;
    EXPECT_EQ(static_cast<int>(rv::jiv_verdict(row).kind), static_cast<int>(c.kind)) << c.pid;
  }
}

TEST(RowVerdict, VendorWordSettlesOnlyAnOpenVerdict) {
  const rv::Verdict unknown{rv::Kind::Unknown, "no evidence"};
  const rv::Verdict live{rv::Kind::Live, "inside_leg"};
  const rv::Verdict dead{rv::Kind::Dead, "registry status Exited"};
  struct Case {
    rv::Verdict in;
    std::optional<std::string> word;
    rv::Kind kind;
    std::string text;
  };
  // A missing or blank word leaves the verdict and its text untouched, and an undecided word only
  // extends the reason. The last two rows set a contrary word against a settled verdict, which
  // must stand.
  const Case cases[] = {
      {unknown, std::nullopt, rv::Kind::Unknown, "no evidence"},
      {unknown, "   ", rv::Kind::Unknown, "no evidence"},
      {unknown, "running", rv::Kind::Live, "vendor"},
      {unknown, "  running\t", rv::Kind::Live, "vendor"},
      {unknown, "needs input", rv::Kind::Live, "vendor"},
      {unknown, "stopped", rv::Kind::Dead, "vendor word 'stopped'"},
      {unknown, "Running", rv::Kind::Unknown, "no evidence; vendor word 'Running' is undecided"},
      {unknown, "paused", rv::Kind::Unknown, "no evidence; vendor word 'paused' is undecided"},
      {live, "done", rv::Kind::Live, "inside_leg"},
      {dead, "running", rv::Kind::Dead, "registry status Exited"},
  };
  for (const auto& c : cases) {
    auto out = rv::reconcile(c.in, c.word);
    EXPECT_EQ(out.kind, c.kind) << c.word.value_or("<none>");
    EXPECT_EQ(out.text, c.text) << c.word.value_or("<none>");
  }
}

TEST(RowVerdict, FinishedJsonByStatus) {
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  // Waiting frees the pid, so the orphaned row that carries it gets a dead verdict.
  waitpid(gone, nullptr, 0);
  using Json = nlohmann::ordered_json;
  struct Case {
    const char* name;
    Json row;
    bool finished;
  };
  // The exited row holds the test's own running pid to show that the status wins. Orphaned rows
  // turn on their evidence: none at all is not finished, while a pid or report that cannot be
  // decoded is.
  const Case cases[] = {
      {"failed", Json{{"status", "failed"}}, true},
      {"exited", Json{{"status", "exited"}, {"pid", getpid()}}, true},
      {"permanent_dead", Json{{"status", "permanent_dead"}}, true},
      {"busy", Json{{"status", "busy"}}, false},
      {"status not text", Json{{"status", 3}}, false},
      {"no status", Json::object(), false},
      {"orphaned, pid gone", Json{{"name", "a"}, {"cwd", "/w"}, {"status", "orphaned"}, {"pid", gone}}, true},
      {"orphaned, pid alive", Json{{"name", "a"}, {"cwd", "/w"}, {"status", "orphaned"}, {"pid", getpid()}}, false},
      // No name or cwd: the minimal row takes empty texts and still decodes.
      {"orphaned, no evidence", Json{{"status", "orphaned"}}, false},
      {"orphaned, undecodable pid", Json{{"name", "a"}, {"cwd", "/w"}, {"status", "orphaned"}, {"pid", "1234"}},
       true},
      {"orphaned, undecodable leg", Json{{"status", "orphaned"}, {"inside_leg", "working"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(rv::finished_json(c.row), c.finished) << c.name;
}

TEST(RowVerdict, DriftAgainstTheVendorWord) {
  const rv::Verdict pid{rv::Kind::Live, "pid"};
  const rv::Verdict finished{rv::Kind::Dead, "registry status Exited"};
  const rv::Verdict unknown{rv::Kind::Unknown, "no terminal status, no live inside-leg report, no recorded pid"};
  struct Case {
    rv::Verdict verdict;
    std::optional<std::string> word;
    std::optional<std::string> want;
  };
  // A message is due only when both sides decide and disagree, so agreement, an undecided or blank
  // word and an unknown verdict all give nothing. The word " dead " must appear trimmed in the
  // message.
  const Case cases[] = {
      {pid, " dead ", R"(jiv says Live("pid"); vendor word 'dead' says Finished("vendor word 'dead'"))"},
      {pid, "busy", std::nullopt},
      {pid, "paused", std::nullopt},
      {pid, "  ", std::nullopt},
      {pid, std::nullopt, std::nullopt},
      {finished, "running", R"(jiv says Finished("registry status Exited"); vendor word 'running' says Live("vendor"))"},
      {finished, "completed", std::nullopt},
      {unknown, "running", std::nullopt},
      {unknown, "dead", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rv::drift(c.verdict, c.word), c.want) << c.word.value_or("<none>");
  // Quotes inside the reason must come out escaped, and so stay apart from the pair around it.
  EXPECT_EQ(rv::debug_form(rv::Verdict{rv::Kind::Unknown, "a \"b\""}), R"(Unknown("a \"b\""))");
}
