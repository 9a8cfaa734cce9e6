/*
 * Checks the entry at two levels. The lane choice and the stream parser are called directly with
 * tables of arguments, while exit codes and stderr texts come from running the built program
 * through `run_worker`. The last test sends store requests to separate worker processes, which
 * share nothing but the graph they are given.
 */
#include "worker/entry/entry.h"

#include <sys/wait.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "backlog/gates/testing/bare_close.h"

namespace w = jiv::jiv_agents_worker;
using W = std::vector<std::string>;

namespace {

// A `code` of -1 means there was no normal exit to take a code from.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Within single quotes the shell leaves everything alone but the quote itself, so that one closes
// the string, adds an escaped quote and opens it again: `a'b` becomes `'a'\''b'`.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The real program, its streams captured.
Ran run_worker(const W& args) {
  const auto dir = jiv::testing::tree();
  std::string cmd = shell_quote(jiv::testing::bin("jiv-agents-worker").string());
  for (const auto& a : args) cmd += " " + shell_quote(a);
  // Both files are truncated on each run, so a table of cases can reuse the directory. Stdin is
  // /dev/null, which keeps a lane that reads it from waiting on the terminal.
  cmd += " >" + shell_quote((dir / "out").string()) + " 2>" + shell_quote((dir / "err").string()) + " </dev/null";
  Ran r;
  int status = std::system(cmd.c_str());
  // `std::system` returns a wait status, not an exit code; WEXITSTATUS has a meaning only once
  // WIFEXITED holds.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = jiv::testing::read_file(dir / "out");
  r.err = jiv::testing::read_file(dir / "err");
  return r;
}

}  // namespace

// The first two rows swap the same flags to show that position does not matter. The row with `--`
// shows that the search goes past the separator, and the last one that a version flag is no lane.
TEST(WorkerEntry, LanePriorityTable) {
  struct Case {
    W args;
    w::Lane lane;
  } cases[] = {
      {{"--stream", "--store-exec"}, w::Lane::store_exec},
      {{"--store-exec", "--stream"}, w::Lane::store_exec},
      {{"--keeper", "--law-exec-arg", "r"}, w::Lane::law_exec_arg},
      {{"--pane"}, w::Lane::pane_keeper},
      {{"--keeper"}, w::Lane::pane_keeper},
      {{"--stream", "--", "--store-keeper"}, w::Lane::store_keeper},
      {{"--paths-exec", "--stream"}, w::Lane::paths_exec},
      {{"--json", "--version"}, w::Lane::none},
  };
  for (const auto& c : cases) EXPECT_EQ(w::choose_lane(c.args), c.lane) << c.args[0];
}

// Rows that break more than one rule pin the order of the checks: with neither short id nor home,
// the short id is named. In the row ending in `--cwd` the valueless flag is let through, and the
// missing argv is what gets refused.
TEST(WorkerEntry, StreamArgumentTable) {
  struct Case {
    W args;
    std::string refusal;
  } cases[] = {
      {{"--stream", "--home", "h", "--", "x"}, "missing --short-id"},
      {{"--stream", "--", "x"}, "missing --short-id"},
      {{"--stream", "--short-id", "a", "--", "x"}, "missing --home"},
      {{"--stream", "--short-id", "a", "--home", "h"}, "missing provider argv after `--`"},
      {{"--stream", "--short-id", "a", "--home", "h", "--cwd"}, "missing provider argv after `--`"},
      {{"--stream", "--short-id", "a", "--home", "h", "--bogus", "--", "x"}, "unknown arg: --bogus"},
      {{"--stream", "--short-id", "a", "--home", "h", "--session-uuid", "u", "--", "x"},
       "--session-uuid and --holder must be given together"},
      {{"--stream", "--short-id", "a", "--home", "h", "--holder", "o", "--", "x"},
       "--session-uuid and --holder must be given together"},
  };
  for (const auto& c : cases) {
    auto r = w::parse_stream_args(c.args);
    // Fatal, because `error()` below may be read only when the parse was refused.
    ASSERT_FALSE(r.has_value()) << c.refusal;
    EXPECT_EQ(r.error(), c.refusal);
  }
  // One accepted list covers the finer rules: the second `--short-id` wins, its value may begin
  // with dashes, and the same flag after `--` stays in the provider's argv.
  auto ok = w::parse_stream_args({"--stream", "--short-id", "a", "--short-id", "--b", "--home", "h", "--session-uuid",
                                  "u", "--holder", "o", "--", "x", "--short-id", "c"});
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->short_id, "--b");
  EXPECT_EQ(ok->argv, (W{"x", "--short-id", "c"}));
  EXPECT_EQ(ok->cwd, std::filesystem::temp_directory_path());
  EXPECT_EQ(ok->idle.count(), 900);
}

// Compares stderr whole, so an extra line from a lane would fail the case too. In the spawn row
// the arguments are accepted and `x` is not found as a program, which gives 1 instead of 2.
TEST(WorkerEntry, TheProgramAnswersEachLaneAsItsTableSays) {
  const std::string usage = std::string(w::kUsage) + "\n";
  struct Case {
    W args;
    int code;
    std::string err;
  } cases[] = {
      {{}, 2, usage},
      {{"--json", "--version"}, 2, usage},
      {{"--stream", "--home", "h", "--", "x"}, 2, "jiv-agents-worker: missing --short-id\n"},
      {{"--stream", "--short-id", "a", "--home", "h", "--bogus", "--", "x"}, 2,
       "jiv-agents-worker: unknown arg: --bogus\n"},
      {{"--stream", "--short-id", "a", "--home", "h", "--", "x"}, 1,
       "jiv-agents-worker: spawn failed: No such file or directory\n"},
      {{"--x", "--law-exec-arg"}, 2, "jiv-agents-worker: --law-exec-arg needs a request\n"},
      {{"--store-keeper"}, 2, "jiv-agents-worker: missing --sock\n"},
      {{"--store-keeper", "--sock", "s", "--graph", "g", "--lock-timeout-secs", "5s"}, 2,
       "jiv-agents-worker: --lock-timeout-secs needs a number\n"},
      {{"--store-exec"}, 1, "jiv-agents-worker: missing --graph\n"},
      {{"--store-exec", "--graph", "g", "stray"}, 1, "jiv-agents-worker: unknown arg: stray\n"},
      {{"--pane", "--sock", "s", "--", "sh"}, 2, "jiv-agents-worker: missing --session\n"},
  };
  for (const auto& c : cases) {
    auto r = run_worker(c.args);
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  auto v = run_worker({"version", "--json"});
  EXPECT_EQ(v.code, 0);
  // One newline in all means the JSON form is a single line.
  ASSERT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1) << v.out;
  // With exceptions off, unreadable text yields a discarded value, which fails the object check
  // instead of throwing.
  auto parsed = jiv::json_text::Json::parse(v.out, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << v.out;
  auto text = run_worker({"-V"});
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out.rfind("jiv-agents ", 0), 0u) << text.out;
}

// The one-shot store lane is the worker's write path: a bare close through it
// meets the done-evidence gate, and nothing is written; with a note it is.
TEST(WorkerEntry, TheStoreLaneRefusesABareClose) {
  using jiv::json_text::Json;
  const std::string graph = jiv::graph_test::graph().string();
  // Runs one worker per request and returns its exit code with the parsed reply. What one request
  // leaves for the next is in the graph alone.
  auto exec = [&](const Json& request) {
    jiv::testing::RunOptions o;
    o.input = request.dump();
    auto r = jiv::testing::run({jiv::testing::bin("jiv-agents-worker").string(), "--store-exec", "--graph", graph}, o);
    return std::make_pair(r.exit_code, Json::parse(r.out, nullptr, false));
  };
  // Lives outside the lambda so that the refused commit can be sent again at the end with a note
  // added.
  Json commit;
  jiv::gates_testing::expect_bare_close_refused([&](const Json& open_row) -> std::optional<std::string> {
    // The commit has to name the version it builds on, so it is read first.
    auto [began, begin] = exec(Json{{"id", 1}, {"method", "begin"}});
    EXPECT_EQ(began, 0);
    Json row = open_row;
    row["completed_at"] = "2026-02-02T00:00:00Z";
    commit = {{"id", 2},
              {"method", "commit_rows"},
              {"params",
               {{"base_version", begin["result"]["version"]},
                {"changed", Json::array({row})},
                {"removed", Json::array()}}}};
    auto [code, reply] = exec(commit);
    // An empty optional tells the shared check that the close went through; otherwise it gets the
    // refusal's message.
    if (code == 0) return std::nullopt;
    return reply["error"]["message"].get<std::string>();
  });
  // Nothing but the note differs from the refused commit, not even the base version, so the note
  // is what makes it acceptable.
  commit["params"]["changed"][0]["completion_note"] = "verified by hand";
  EXPECT_EQ(exec(commit).first, 0);
}
