/*
 * Checks which interpreter, PYTHONPATH and working directory the Python command gets. The tests
 * build small front-end trees under the test root, point JIV_PY and PATH at them through a scoped
 * environment, and compare the answer with the tree they expect. Together they fix the order of
 * choice: the running program's own tree, then the configured one, then plain python3. The working
 * directory is passed through to the command but must not influence that choice. The last test
 * needs a second process, because the program's own location cannot be set through the
 * environment.
 */
#include "session/finalize/py_module.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "session/finalize/testing/front_end_fixture.h"

namespace jiv::finalize {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using jiv::testing::make_front_end_tree;

// Tells two states apart: nullopt means the command has no entry for the variable, while
// "<removed>" means it has an entry without a value.
std::optional<std::string> pythonpath_of(const bounded_cmd::Command& cmd) {
  auto it = cmd.env.find("PYTHONPATH");
  if (it == cmd.env.end()) return std::nullopt;
  return it->second.value_or("<removed>");
}

TEST(JivaneVenv, NeedsBothTheInterpreterAndThePackageMarker) {
  const fs::path both = t::tree() / "both", venv_only = t::tree() / "venv-only", marker_only = t::tree() / "marker";
  make_front_end_tree(both);
  // Each of these two trees holds just one of the two required files, so a check that looked at
  // only one of them would fail here.
  t::write_file(venv_only / "cli/.venv/bin/python3", "");
  t::write_file(marker_only / "cli/src/jiv/__init__.py", "");
  EXPECT_EQ(jivane_venv(both), (both / "cli/.venv/bin/python3").string());
  EXPECT_FALSE(jivane_venv(venv_only));
  EXPECT_FALSE(jivane_venv(marker_only));
  EXPECT_FALSE(jivane_venv(t::tree() / "absent"));
}

TEST(ConfiguredFrontEndTree, TheTreeAroundTheConfiguredJivPyLinksResolved) {
  const fs::path tree = t::tree() / "fe";
  make_front_end_tree(tree);
  fs::create_directories(t::tree() / "bin");
  // The link lies outside the tree, so the tree can be found only by following it to its target.
  fs::create_symlink(tree / "cli/.venv/bin/jiv-py", t::tree() / "bin/jiv-py");
  // This jiv-py exists but has no cli/.venv/bin around it, so it must yield no tree.
  t::write_file(t::tree() / "elsewhere/jiv-py", "");
  struct Case {
    std::optional<std::string> jiv_py, path;
    std::optional<fs::path> tree;
  } cases[] = {
      {(tree / "cli/.venv/bin/jiv-py").string(), std::nullopt, tree},
      {(t::tree() / "bin/jiv-py").string(), std::nullopt, tree},
      {"jiv-py", (t::tree() / "bin").string(), tree},
      {(t::tree() / "elsewhere/jiv-py").string(), std::nullopt, std::nullopt},
      {(t::tree() / "no-such/jiv-py").string(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // PATH is set for every case; only the bare-name case puts the directory with the link on it,
    // the others get the system directories.
    t::EnvScope env({{"JIV_PY", c.jiv_py}, {"PATH", c.path.value_or("/usr/bin:/bin")}});
    auto got = configured_front_end_tree();
    ASSERT_EQ(got.has_value(), c.tree.has_value()) << *c.jiv_py;
    if (got) {
      // Compares the directories themselves, not their spelling, since the answer has links
      // resolved and the test root may not.
      EXPECT_TRUE(fs::equivalent(*got, *c.tree)) << *c.jiv_py;
    }
  }
}

TEST(PyModule, TheConfiguredTreeElsePython3FromThePath) {
  // The chosen tree is named by its resolved path.
  const fs::path base = fs::canonical(t::tree());
  // An empty directory, so nothing in it can explain the chosen program.
  const fs::path cwd = base / "work";
  fs::create_directories(cwd);
  const fs::path full = base / "full", sources_only = base / "sources";
  make_front_end_tree(full);
  // A tree whose jiv-py sits in its environment, but with no interpreter there.
  t::write_file(sources_only / "cli/src/jiv/__init__.py", "");
  // Having jiv-py here is enough to be the configured tree, but without python3 it is no complete
  // one: the program falls back to python3 while the tree's sources still go on PYTHONPATH.
  t::write_file(sources_only / "cli/.venv/bin/jiv-py", "");
  struct Case {
    fs::path jiv_py;
    std::optional<std::string> pythonpath_before;
    std::string program;
    std::optional<std::string> pythonpath;
  } cases[] = {
      {full / "cli/.venv/bin/jiv-py", std::nullopt, (full / "cli/.venv/bin/python3").string(),
       (full / "cli/src").string()},
      {full / "cli/.venv/bin/jiv-py", "/one", (full / "cli/.venv/bin/python3").string(),
       "/one:" + (full / "cli/src").string()},
      {full / "cli/.venv/bin/jiv-py", "", (full / "cli/.venv/bin/python3").string(), (full / "cli/src").string()},
      {sources_only / "cli/.venv/bin/jiv-py", std::nullopt, "python3", (sources_only / "cli/src").string()},
      {base / "no-such/jiv-py", "/one", "python3", std::nullopt},
  };
  // The tree's sources are appended to an existing value: "/one" becomes "/one:" plus cli/src,
  // while an unset or an empty value gives cli/src alone, without a stray colon. With no tree
  // found, the command carries no PYTHONPATH entry even though the environment holds "/one".
  for (const auto& c : cases) {
    t::EnvScope env({{"JIV_PY", c.jiv_py.string()}, {"PYTHONPATH", c.pythonpath_before}});
    auto cmd = py_module(cwd);
    EXPECT_EQ(cmd.program, c.program) << c.jiv_py;
    EXPECT_EQ(pythonpath_of(cmd), c.pythonpath) << c.jiv_py;
    EXPECT_EQ(cmd.cwd, cwd);
    EXPECT_TRUE(cmd.args.empty());
  }
}

TEST(PyModule, NeverTheWorkingDirectorysOwnTree) {
  // A repository that carries a front-end tree of its own, and a subdirectory of it.
  const fs::path repo = t::tree() / "repo";
  make_front_end_tree(repo);
  fs::create_directories(repo / ".git");
  fs::create_directories(repo / "sub");
  // Tries the root and a subdirectory, because a search that climbs from the working directory
  // would find the tree from either.
  for (const fs::path& cwd : {repo, repo / "sub"}) {
    {
      // JIV_PY names a file that does not exist, so a tree in the result could only have come from
      // the working directory.
      t::EnvScope env("JIV_PY", (t::tree() / "no-such/jiv-py").string());
      auto cmd = py_module(cwd);
      EXPECT_EQ(cmd.program, "python3");
      EXPECT_FALSE(pythonpath_of(cmd));
    }
    const fs::path configured = fs::canonical(t::tree()) / "configured";
    // The second pass of the loop reuses the tree; building it again would fail on the interpreter
    // symlink that is already there.
    if (!fs::exists(configured)) make_front_end_tree(configured);
    t::EnvScope env("JIV_PY", (configured / "cli/.venv/bin/jiv-py").string());
    auto cmd = py_module(cwd);
    EXPECT_EQ(cmd.program, (configured / "cli/.venv/bin/python3").string());
    EXPECT_EQ(pythonpath_of(cmd), (configured / "cli/src").string());
  }
}

// Run normally, the test places a copy of this program in a checkout that is a
// front-end tree and runs itself there, where it checks the choice.
TEST(PyModule, TheRunningProgramsTreeComesFirst) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Three steps up from the binary: <checkout>/build/tests/runner gives <checkout>.
  const fs::path checkout = self.parent_path().parent_path().parent_path();
  // This is the branch the copied program takes. It returns before the copying below, so the child
  // does not start another child.
  if (jivane_venv(checkout)) {
    auto cmd = py_module(t::tree());
    EXPECT_EQ(cmd.program, (checkout / "cli/.venv/bin/python3").string());
    EXPECT_EQ(pythonpath_of(cmd), (checkout / "cli/src").string());
    return;
  }
  const fs::path base = fs::canonical(t::tree());
  const fs::path own = base / "checkout", configured = base / "configured";
  make_front_end_tree(own);
  make_front_end_tree(configured);
  fs::create_directories(own / "build/tests");
  const fs::path copy = own / "build/tests" / "runner";
  // A real copy is needed: /proc/self/exe would resolve a symlink back to the original binary,
  // outside the checkout.
  fs::copy_file(self, copy);
  fs::permissions(copy, fs::perms::owner_all);
  // Whether a configured front end exists or not, the program's own tree wins.
  for (const fs::path& jiv_py : {configured / "cli/.venv/bin/jiv-py", base / "no-such/jiv-py"}) {
    t::RunOptions opts;
    // PYTHONPATH is unset for the child, which expects the value to be exactly its own cli/src.
    opts.env = {{"JIV_PY", jiv_py.string()}, {"PYTHONPATH", std::nullopt}};
    auto r = t::run({copy.string(), "--gtest_filter=PyModule.TheRunningProgramsTreeComesFirst"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // A filter that matches no test also exits with 0, so the output must show that one test
    // really ran and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace jiv::finalize
