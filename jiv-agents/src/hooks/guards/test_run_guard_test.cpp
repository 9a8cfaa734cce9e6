/*
 * Tests the guard at two levels. The table cases call `decide_at_bg` directly with a made-up
 * repository tree and compare the kind of refusal, recovered from its wording; the hook cases run
 * the real binary inside a fresh git repository and compare its output and trace. A separate table
 * pins the classifier that decides whether cargo arguments select a whole suite, on which kind 2
 * rests.
 */
#include "hooks/guards/test_run_guard.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fleet/test_run/classify.h"
#include "base/testkit/test_env.h"
#include "hooks/lead_guard/testing/spellings.h"
#include "hooks/core/testing/payload_spellings.h"

namespace jiv::test_run_guard {
namespace {

namespace fs = std::filesystem;

// Creates just the two paths `decide_at_bg` takes as the mark of the product. It is not yet a git
// repository, so tests that run the hook must call `git init` on it.
fs::path product_repo() {
  fs::path r = testing::tree() / "repo";
  fs::create_directories(r / "cli" / "src" / "jiv");
  testing::write_file(r / "hooks" / "hooks.json", "{}");
  return r;
}

// Maps a refusal back to its row by a phrase found only in that row: -1 is no refusal and -2 a
// text that matches no row, so a reworded message shows up as a mismatch.
int kind_of(const std::optional<std::string>& msg) {
  if (!msg) return -1;
  if (msg->find("runs pytest outside") != std::string::npos) return 0;
  if (msg->find("runs the crates suite unadmitted") != std::string::npos) return 1;
  if (msg->find("runs a whole crate test suite") != std::string::npos) return 2;
  if (msg->find("selects no target") != std::string::npos) return 3;
  return -2;
}

// Pairs of similar commands pin the borders: a quoted `&&` is a plain word and splits nothing, and
// pytest two `bash -c` levels down is found while three levels down it is not.
TEST(TestRunGuard, RawRunsByKind) {
  std::string top = product_repo().string();
  struct Case {
    const char* cmd;
    bool foreground;
    int kind;
  } cases[] = {
      {"pytest tests/test_a.py", true, 0},
      {"cd cli && pytest -q", true, 0},
      {"python3.12 -m pytest -x", true, 0},
      {"python -mpytest", true, 0},
      {"python3. -m pytest", true, -1},
      {"time pytest", true, 0},
      {"env PYTHONPATH=. pytest", true, 0},
      {"command -v pytest", true, -1},
      {"echo pytest", true, -1},
      {"xargs pytest", true, -1},
      {"if pytest; then echo ok; fi", true, -1},
      {"uv run pytest -q", true, 0},
      {"uv run --with pytest python x.py", true, 0},
      {"uv pip install pytest", true, -1},
      {"uv tool run pytest", true, 0},
      {"uvx --from pytest-xdist pytest -n 4", true, 0},
      {"cargo test -p a", true, 1},
      {"cargo +nightly t", true, 1},
      {"cargo build --bin test", true, 1},
      {"cargo run -- test", true, -1},
      {"cargo nextest run", true, -1},
      {"JIV_TEST_FULL=1 cargo test", true, 1},
      {"jiv doctor test", true, 3},
      {"jiv doctor test", false, -1},
      {"JIV_TEST_FULL=1 jiv doctor test", true, -1},
      {"jiv doctor test -k foo -x", true, 3},
      {"jiv doctor test -k foo cli/tests/a.py", true, -1},
      {"jiv doctor test rust", false, 2},
      {"jiv doctor test rust --lib x::", true, -1},
      {"jiv doctor test rust --test cli", true, -1},
      {"jiv-agents test-run -- cargo test --lib x::", true, -1},
      {"jiv-agents test-run -- cargo test", true, 2},
      {"bash -lc \"pytest -q\"", true, 0},
      {"JIV_TEST_FULL=1 bash -c \"jiv doctor test\"", true, -1},
      {"bash -c 'bash -c \"pytest\"'", true, 0},
      {"bash -c 'bash -c \"bash -c pytest\"'", true, -1},
      {"echo '&&' cargo test", true, -1},
      {"echo ';' pytest \\; pytest", true, -1},
      {"echo \")\" pytest", true, -1},
      {"echo '&&' && cargo test", true, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(decide_at_bg(c.cmd, top, c.foreground)), c.kind) << c.cmd;
  auto msg = decide_at_bg("cd cli && pytest -q", top, true);
  ASSERT_TRUE(msg);
  // The quoted text is the stage alone, without the `cd cli &&` before it.
  EXPECT_EQ(msg->rfind("[jiv test-run guard] `pytest -q` runs pytest", 0), 0u);
  EXPECT_NE(msg->find("guard.\n\nRun `jiv doctor test"), std::string::npos);
  // For a script the inner stage is named, not the `bash -lc` around it.
  auto nested = decide_at_bg("bash -lc \"pytest -q\"", top, true);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->rfind("[jiv test-run guard] `pytest -q` ", 0), 0u);
}

// A command the shell reads the same however it is spelled gets one verdict.
TEST(TestRunGuard, EverySpellingGetsThePlainFormsVerdict) {
  std::string top = product_repo().string();
  // `plain` is expanded by the spelling helper; `more` adds forms written by hand, such as a word
  // split by a backslash and newline or a comment with an open quote.
  struct Case {
    std::string plain;
    int kind;
    std::vector<std::string> more;
  } cases[] = {
      {"pytest tests/test_a.py", 0, {"$'pytest' tests/test_a.py", "cd cli && pyt\\\nest -q"}},
      {"cd cli && pytest -q", 0, {"cd cli && $'py\\x74est' -q # it's quick"}},
      {"cargo test -p a", 1, {"cargo $'test' -p a", "cargo te\\\nst -p a"}},
      {"jiv doctor test", 3, {"jiv doctor test # don't wait", "cat <<E > /tmp/n\nx\nE\njiv doctor test"}},
      {"bash -lc \"pytest -q\"", 0, {"bash -lc $'pytest -q'", "bash -lc $'pytest -q # it\\'s'"}},
      {"echo pytest", -1, {"echo x # && pytest"}},
  };
  for (const auto& c : cases)
    for (const auto& s : testing::shell_spellings(c.plain, c.more))
      EXPECT_EQ(kind_of(decide_at_bg(s, top, true)), c.kind) << s;
}

TEST(TestRunGuard, OtherCheckoutsPass) {
  // The directory exists but has neither marker, so even plain pytest is left alone.
  fs::path other = testing::tree() / "other";
  fs::create_directories(other);
  EXPECT_FALSE(decide_at_bg("pytest", other.string(), true));
}

TEST(CargoWholeSuite, TargetsAndFilters) {
  using V = std::vector<std::string>;
  // A named target or a filter narrows the run; `--lib` alone does not, and after `--` a filter
  // counts but a flag such as `--nocapture` does not.
  struct Case {
    V args;
    bool whole;
  } cases[] = {
      {{"cargo", "test"}, true},
      {{"cargo", "+nightly", "t", "-p", "a"}, true},
      {{"cargo", "test", "--lib"}, true},
      {{"cargo", "test", "--test", "cli"}, false},
      {{"cargo", "test", "--doc"}, false},
      {{"cargo", "test", "foo"}, false},
      {{"cargo", "test", "--", "foo::"}, false},
      {{"cargo", "test", "--", "--nocapture"}, true},
      {{"cargo", "nextest", "run", "-E", "test(x)"}, false},
      {{"cargo", "nextest", "r"}, true},
      {{"cargo", "build"}, false},
      {{"make", "test"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(test_run::cargo_test_selects_whole_suite(c.args), c.whole);
}

TEST(TestRunGuardHook, JudgedInTheProductRepositoryOnly) {
  fs::path repo = product_repo();
  // The hook looks up the worktree's top level, which needs a real repository.
  ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", repo.string()}).exit_code, 0);
  auto bin = testing::bin("jiv-agents").string();
  testing::RunOptions opts;
  opts.cwd = repo;
  // An empty value still turns tracing on, so the reason for an allow can be read from standard
  // error.
  opts.env["JIV_GUARD_TRACE"] = "";
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"pytest -q"}})";
  auto refused = testing::run({bin, "hook", "test-run-guard"}, opts);
  EXPECT_NE(refused.out.find("runs pytest outside the suite admission"), std::string::npos) << refused.out;
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"jiv doctor test","run_in_background":true}})";
  auto bg = testing::run({bin, "hook", "test-run-guard"}, opts);
  EXPECT_EQ(bg.out, "{}\n");
  EXPECT_EQ(bg.err, "test-run-guard: allow at no-raw-run\n");
  // The tool name is matched with its case, so `bash` is not judged.
  opts.input = R"({"tool_name":"bash","tool_input":{"command":"pytest"}})";
  auto lower = testing::run({bin, "hook", "test-run-guard"}, opts);
  EXPECT_EQ(lower.err, "test-run-guard: allow at tool-not-judged\n");
  // The open quote keeps the command from being lexed: it passes, with a notice before the trace
  // line.
  opts.input = R"({"tool_name":"Bash","tool_input":{"command":"pytest -q 'x"}})";
  auto open = testing::run({bin, "hook", "test-run-guard"}, opts);
  EXPECT_EQ(open.out, "{}\n");
  EXPECT_EQ(open.err,
            "test-run-guard: " + std::string(lead_guard::kUnreadable) + "\ntest-run-guard: allow at no-raw-run\n");
}

// Through the program, in the product repository: every spelling of a call that
// still says it gets the plain form's answer; one that cannot be read passes as
// no payload does, and says why.
TEST(TestRunGuardSpellings, OddPayloadEncodingsGetThePlainFormsVerdict) {
  using Json = nlohmann::ordered_json;
  fs::path repo = product_repo();
  ASSERT_EQ(testing::run({"/usr/bin/git", "init", "-q", repo.string()}).exit_code, 0);
  testing::RunOptions opts;
  opts.cwd = repo;
  // Unset, so that an empty standard error can be asserted below.
  opts.env["JIV_GUARD_TRACE"] = std::nullopt;
  const std::pair<const char*, bool> calls[] = {{"pytest -q tests/a_test.py", true}, {"ls -la", false}};
  for (const auto& [command, refused] : calls) {
    Json plain = {{"tool_name", "Bash"}, {"tool_input", {{"command", command}}}};
    auto want = testing::expect_hook_answers_spellings("test-run-guard", plain, opts);
    EXPECT_EQ(want.err, "");
    EXPECT_EQ(want.out != "{}\n", refused) << want.out;
  }
}

}  // namespace
}  // namespace jiv::test_run_guard
