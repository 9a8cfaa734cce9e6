/*
 * Runs the session-start-bytes verb in process with captured streams and compares its exit code
 * and exact text. The cases go from refused arguments, through a home directory with imports and a
 * memory index, to a run with neither. The file tests point HOME and the projects directory into
 * the test tree, so the sizes they expect come from files they wrote themselves.
 */
#include "session/start_bytes/start_bytes.h"

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

namespace {

struct Run {
  int code;
  std::string out, err;
};
Run run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = jiv::session_start_bytes::run_session_start_bytes(args, out, err);
  return {code, out.str(), err.str()};
}

// The sum and the token count are passed in, not computed, so a test states the arithmetic it
// expects.
std::string line(unsigned long gate, unsigned long user, unsigned long memory, unsigned long sum, unsigned long tok) {
  return "preamble: jiv gate " + std::to_string(gate) + " B + user CLAUDE.md and imports " + std::to_string(user) +
         " B + project memory index " + std::to_string(memory) + " B = " + std::to_string(sum) + " B (~" +
         std::to_string(tok) + " tok per session start)\n";
}

}  // namespace

TEST(SessionStartBytes, InvalidArgumentsPrintOneLineAndNothingOnStdout) {
  const std::string p = "jiv-agents session-start-bytes: ";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "12k" shows that the number must be used up whole, and "--cwd" in last place has no word left
  // to take. The pair with only "--cwd" parses well and fails afterwards, for want of a gate size.
  for (const auto& c : std::vector<Case>{
           {{}, p + "--gate-bytes is required\n"},
           {{"--cwd", "/x"}, p + "--gate-bytes is required\n"},
           {{"--gate-bytes"}, p + "--gate-bytes needs a non-negative integer\n"},
           {{"--gate-bytes", "-5"}, p + "--gate-bytes needs a non-negative integer\n"},
           {{"--gate-bytes", "12k"}, p + "--gate-bytes needs a non-negative integer\n"},
           {{"--gate-bytes", "+"}, p + "--gate-bytes needs a non-negative integer\n"},
           {{"--gate-bytes", ""}, p + "--gate-bytes needs a non-negative integer\n"},
           {{"--gate-bytes", "1", "--cwd"}, p + "--cwd needs a path\n"},
           {{"-v", "--gate-bytes", "1"}, p + "unknown flag -v\n"},
       }) {
    auto r = run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(SessionStartBytes, SumsTheGateTheUserFileWithItsImportsAndTheMemoryIndex) {
  const fs::path home = tree() / "user";
  EnvScope env({{"HOME", home.string()}, {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").string()}});
  const fs::path claude = home / ".claude";
  // Only rules.md adds bytes here. The words after it are ignored, the indented line does not
  // start with "@", the missing file counts 0 once its "\r" is dropped, and the lone "@" names
  // nothing.
  std::string md = "# rules\n@rules.md and more words\n  @indented.md\n@" + (tree() / "missing.md").string() +
                   "\r\n@\n";
  // Pads the file to exactly 1000 bytes, so with the 500 of rules.md the user part is 1500.
  md += std::string(1000 - md.size(), 'x');
  write_file(claude / "CLAUDE.md", md);
  write_file(claude / "rules.md", "@nested.md\n" + std::string(489, 'r'));  // 500 bytes; its imports are not followed
  write_file(claude / "nested.md", std::string(700, 'n'));
  write_file(claude / "indented.md", std::string(300, 'i'));
  // A leading plus sign is accepted in the gate size.
  auto r = run({"--gate-bytes", "+1200", "--cwd", "/work/p"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, line(1200, 1500, 0, 2700, 675));
  // "-work-p" is the directory name the verb derives from /work/p.
  write_file(tree() / "projects" / "-work-p" / "memory" / "MEMORY.md", std::string(89, 'm'));
  // A repeated flag takes its last value. The sum is 1200 + 1500 + 89 = 2789, and a quarter of it,
  // 697.25, is cut to 697.
  r = run({"--cwd", "/elsewhere", "--gate-bytes", "1", "--gate-bytes", "1200", "--cwd", "/work/p"});
  EXPECT_EQ(r.out, line(1200, 1500, 89, 2789, 697));
  // A CLAUDE.md that is not UTF-8 counts nothing, its imports included.
  write_file(claude / "CLAUDE.md", "@rules.md\n\xff\n");
  EXPECT_EQ(run({"--gate-bytes", "0", "--cwd", "/work/p"}).out, line(0, 0, 89, 89, 22));
}

TEST(SessionStartBytes, WithoutHomeOrFilesOnlyTheGateCounts) {
  const fs::path empty = tree() / "empty";
  fs::create_directories(empty);
  const fs::path was = fs::current_path();
  // Without HOME the verb looks for .claude under the current directory, so the test moves to one
  // that holds nothing.
  ASSERT_EQ(::chdir(empty.c_str()), 0);
  {
    EnvScope env({{"HOME", std::nullopt}, {"JIV_CLAUDE_PROJECTS_DIR", (tree() / "projects").string()}});
    EXPECT_EQ(run({"--gate-bytes", "4000"}).out, line(4000, 0, 0, 4000, 1000));
    // 4003 / 4 is 1000.75, printed as 1000: the token count is cut, not rounded.
    EXPECT_EQ(run({"--gate-bytes", "4003"}).out, line(4003, 0, 0, 4003, 1000));
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(::chdir(was.c_str()), 0);
}
