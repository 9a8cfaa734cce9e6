// The stand-ins the front end's bootstrap runs (uv, the tool environment's
// interpreter, curl as uv's installer download) do what the bootstrap expects of
// the real programs: these tests hold them to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
namespace bc = jiv::bounded_cmd;

// A code of -1 means that the run gave no result at all or that the result carried no exit code,
// so a test expecting a particular exit status fails in both cases.
struct Ran {
  int code = -1;
  std::string out, err;
};

Ran run_tool(const fs::path& program, std::vector<std::string> args,
             std::map<std::string, std::optional<std::string>> env = {}) {
  bc::Command cmd(program.string(), std::move(args));
  cmd.env = std::move(env);
  cmd.env["JIV_FAKE_DIR"] = t::tree().string();
  auto r = bc::output_with_timeout_result(std::move(cmd), 60);
  if (!r) return {};
  return {r->exit_code().value_or(-1), r->out, r->err};
}

Ran uv(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
  return run_tool(t::fake_bin("uv-bin/uv"), std::move(args), std::move(env));
}

// The package source is left out because it must come last; callers copy the list and append it.
const std::vector<std::string> kFirstInstall = {"tool", "install", "--force", "--refresh", "--compile-bytecode"};

Ran install(const std::string& source, std::map<std::string, std::optional<std::string>> env = {}) {
  auto args = kFirstInstall;
  args.push_back(source);
  return uv(args, std::move(env));
}

fs::path env_dir() { return t::tree() / "uv-tools" / "jiv"; }

// The stat call follows symbolic links, so a link to an executable regular file passes too. One
// execute bit, whether for owner, group or others, is enough.
bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

TEST(FakeUv, VersionAndToolDirWithAndWithoutColour) {
  EXPECT_EQ(uv({"--version"}).code, 0);
  EXPECT_EQ(uv({"--version"}, {{"FAKE_UV_VERSION_EXIT", "1"}}).code, 1);
  EXPECT_EQ(uv({"tool", "dir"}).out, (t::tree() / "uv-tools").string() + "\n");
  EXPECT_EQ(uv({"tool", "dir"}, {{"FAKE_UV_TOOL_DIR_COLOR", "1"}}).out,
            "\x1b[36m" + (t::tree() / "uv-tools").string() + "\x1b[0m\n");
  EXPECT_EQ(uv({"tool", "dir"}, {{"FAKE_UV_TOOL_DIR_EXIT", "2"}}).code, 2);
  EXPECT_EQ(uv({"tool", "list"}).code, 2);
  EXPECT_EQ(uv({"tool", "install", "--force", "jiv"}).code, 2);
  // Every call is logged.
  std::ifstream log(t::tree() / "calls.jsonl");
  // The seven expected lines are the seven uv calls above, including those that exit with 1 or 2.
  // A call added to this test changes the count.
  int lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  EXPECT_EQ(lines, 7);
}

TEST(FakeUv, BothInstallFormsLayOutTheToolEnvironment) {
  for (const auto& form : {kFirstInstall, std::vector<std::string>{"tool", "install", "--reinstall-package", "jiv",
                                                                    "--refresh-package", "jiv", "--compile-bytecode"}}) {
    // Without this removal the second form could pass on the files the first one left behind.
    fs::remove_all(env_dir());
    auto args = form;
    args.push_back("https://example.org/jiv-0.4.0-py3-none-any.whl");
    ASSERT_EQ(uv(args).code, 0);
    const fs::path script = env_dir() / "bin" / "jiv-py";
    ASSERT_TRUE(executable_file(script));
    // A search with rfind from position 0 can match only at the start, so this is a prefix test:
    // the script's first line must name the environment's own interpreter by its full path.
    EXPECT_EQ(t::read_file(script).rfind("#!" + (env_dir() / "bin" / "python").string() + "\n", 0), 0u);
    EXPECT_TRUE(executable_file(env_dir() / "bin" / "python"));
    // The 0.4.0 in this directory name has to agree with the version in the wheel's file name
    // above.
    const fs::path dist = env_dir() / "lib" / "python3.11" / "site-packages" / "jiv-0.4.0.dist-info";
    EXPECT_NE(t::read_file(dist / "direct_url.json").find("\"url\": \"https://example.org/jiv-0.4.0-py3-none-any.whl\""),
              std::string::npos);
    EXPECT_NE(t::read_file(dist / "METADATA").find("Name: jiv\n"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(env_dir() / "lib" / "python3.11" / "site-packages" / "jiv" / "__pycache__" /
                                    "__init__.cpython-311.pyc"));
  }
}

TEST(FakeUv, TheRaceFailsTheFirstRunsThenTheInstallSucceeds) {
  for (int run = 0; run < 2; ++run) {
    auto r = install("jiv", {{"FAKE_UV_RACE", "2"}});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("Directory not empty (os error 66)"), std::string::npos);
  }
  EXPECT_EQ(install("jiv", {{"FAKE_UV_RACE", "2"}}).code, 0);
  EXPECT_TRUE(executable_file(env_dir() / "bin" / "jiv-py"));
}

TEST(FakeUv, KnobsForLateScriptsMissingBytecodeAndAFailedRun) {
  ASSERT_EQ(install("jiv", {{"FAKE_UV_LATE", "2"}, {"FAKE_UV_NO_BYTECODE", "1"}}).code, 0);
  const fs::path script = env_dir() / "bin" / "jiv-py";
  // With FAKE_UV_LATE at 2 the install reports success before the script exists. The script is
  // still missing after each of the next two uv calls and is there after the third.
  for (int check = 0; check < 2; ++check) {
    uv({"tool", "dir"});
    EXPECT_FALSE(fs::exists(script)) << check;
  }
  uv({"tool", "dir"});
  EXPECT_TRUE(executable_file(script));
  std::error_code ec;
  int pyc = 0;
  // The error_code overloads end the walk on a filesystem error instead of throwing out of the
  // test.
  for (fs::recursive_directory_iterator it(env_dir() / "lib", ec), end; it != end; it.increment(ec))
    pyc += it->path().extension() == ".pyc";
  EXPECT_EQ(pyc, 0);
  auto failed = install("jiv", {{"FAKE_UV_INSTALL_EXIT", "2"}, {"FAKE_UV_INSTALL_STDERR", "error: no index"}});
  EXPECT_EQ(failed.code, 2);
  EXPECT_NE(failed.err.find("error: no index"), std::string::npos);
}

// The `or ''` fallbacks print a missing field as an empty value, and Author-email stands in when
// Author is absent. Each field gets its own key=value line, which the tests compare as exact text.
const char* kProbe =
    "import importlib.metadata as m\nmd = m.metadata('jiv')\nprint('name=' + (md.get('Name') or ''))\n"
    "print('author=' + (md.get('Author') or md.get('Author-email') or ''))\nprint('version=' + (md.get('Version') "
    "or ''))\n";

TEST(FakePython, TheProbesReadTheInstalledPackageOrTheKnobs) {
  ASSERT_EQ(install("jiv", {{"FAKE_UV_JIV_VERSION", "0.4.2"}}).code, 0);
  const fs::path python = env_dir() / "bin" / "python";
  auto own = run_tool(python, {"-c", kProbe});
  EXPECT_EQ(own.code, 0);
  EXPECT_EQ(own.out, "name=jiv\nauthor=The jiv authors\nversion=0.4.2\n");
  EXPECT_EQ(run_tool(python, {"-c", "import importlib.metadata as m; print(m.version('jiv'))"}).out, "0.4.2\n");
  // Knobs override single fields: the name becomes the text "None" and the version line
  // disappears, while the author still comes from the installed package.
  auto knobbed = run_tool(python, {"-c", kProbe},
                          {{"FAKE_PYTHON_JIV_NAME", "None"}, {"FAKE_PYTHON_NO_VERSION_LINE", "1"}});
  EXPECT_EQ(knobbed.out, "name=None\nauthor=The jiv authors\n");
  EXPECT_EQ(run_tool(python, {"-c", kProbe}, {{"FAKE_PYTHON_PROBE_EXIT", "1"}}).code, 1);
  // This installs over the same environment, so `python` still points at the right interpreter and
  // only the package metadata is expected to differ.
  ASSERT_EQ(install("jiv", {{"FAKE_UV_FOREIGN", "1"}}).code, 0);
  EXPECT_NE(run_tool(python, {"-c", kProbe}).out.find("author=Somebody Else"), std::string::npos);
  // An interpreter with no package beside it answers as Python does.
  auto bare = run_tool(t::fake_bin("venv/python3"), {"-c", kProbe});
  EXPECT_EQ(bare.code, 1);
  EXPECT_NE(bare.err.find("PackageNotFoundError"), std::string::npos);
}

TEST(FakePython, TheInstalledScriptStartsTheFrontEndWithItsWords) {
  ASSERT_EQ(install("jiv").code, 0);
  auto r = run_tool(env_dir() / "bin" / "jiv-py", {"backlog", "show", "x"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string log = t::read_file(t::tree() / "calls.jsonl");
  EXPECT_NE(log.find("\"jiv-py\""), std::string::npos) << log;
  // Matching the whole array in compact JSON checks that the words arrive in order, with nothing
  // added between or around them.
  EXPECT_NE(log.find("[\"backlog\",\"show\",\"x\"]"), std::string::npos) << log;
}

TEST(FakeCurl, TheInstallerDownloadWritesTheBodyOverHttpsOnly) {
  t::write_file(t::tree() / "curl" / "body", "echo installer\n");
  const std::vector<std::string> opts = {"-LsSf", "--proto", "=https", "--proto-redir", "=https", "-o"};
  auto args = opts;
  args.push_back((t::tree() / "installer.sh").string());
  args.push_back("https://example.org/uv/install.sh");
  EXPECT_EQ(run_tool(t::fake_bin("curl"), args).code, 0);
  EXPECT_EQ(t::read_file(t::tree() / "installer.sh"), "echo installer\n");
  // Only the last argument, the URL, changes. The body is still in place, so the failure can come
  // only from the plain http scheme.
  args.back() = "http://example.org/uv/install.sh";
  EXPECT_EQ(run_tool(t::fake_bin("curl"), args).code, 1);
  // With the URL back to https, the missing body is the only cause left. 22 is the status curl
  // gives for an HTTP error under -f, which is part of -LsSf.
  fs::remove(t::tree() / "curl" / "body");
  args.back() = "https://example.org/uv/install.sh";
  EXPECT_EQ(run_tool(t::fake_bin("curl"), args).code, 22);
}

}  // namespace
