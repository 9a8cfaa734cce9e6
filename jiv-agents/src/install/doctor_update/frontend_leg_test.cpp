#include "install/doctor_update/frontend_leg.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::doctor_update {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// PATH holding only the uv stand-in (linked into a directory of its own) and the system's tools.
std::map<std::string, std::optional<std::string>> with_uv(std::map<std::string, std::optional<std::string>> knobs = {}) {
  const fs::path bin = testing::tree() / "uv-bin";
  fs::create_directories(bin);
  std::error_code ec;
  // The error code is taken and ignored because one test may come here several times, and the link
  // from the first call is then still in place.
  fs::create_symlink(testing::fake_bin("uv-bin/uv"), bin / "uv", ec);
  // Set after the caller's knobs arrive, so these three keys win over entries of the same name.
  knobs["PATH"] = bin.string() + ":/usr/bin:/bin";
  knobs["JIV_FAKE_DIR"] = (testing::tree() / "fake").string();
  knobs["FAKE_UV_TOOL_DIR"] = (testing::tree() / "tools").string();
  return knobs;
}

// The logged argv leaves out the program, so `uv tool install` has "tool" at 0 and "install" at 1;
// calls with another second word are not counted. Without a log the answer is 0.
int uv_installs() {
  int n = 0;
  std::ifstream in(testing::tree() / "fake/calls.jsonl");
  for (std::string line; std::getline(in, line);)
    if (nlohmann::json::parse(line)["argv"][1] == "install") ++n;
  return n;
}

struct Installed {
  bool ok;
  std::string err;
  std::vector<std::chrono::milliseconds> pauses;
};

// The knobs hold for this one call and are gone on return. Each caller also gets the check that
// nothing was printed to standard output.
Installed install_with(std::map<std::string, std::optional<std::string>> knobs) {
  EnvScope env(with_uv(std::move(knobs)));
  std::ostringstream out, err;
  Installed r;
  r.ok = uv_install(uv_form(testing::tree() / "src/cli"), Streams{out, err},
                    [&](std::chrono::milliseconds d) { r.pauses.push_back(d); });
  r.err = err.str();
  EXPECT_EQ(out.str(), "");
  return r;
}

std::string race_line() {
  return "error: failed to remove directory `" + (testing::tree() / "tools/jiv").string() +
         "`: Directory not empty (os error 66)\n";
}
// The 3s here are the 15 pauses of 200 ms that the tests below count.
const std::string kNotVerified =
    "jiv: uv exited 0 but the install does not verify after waiting 3s (no jiv-py script or no shipped bytecode "
    "under the tool venv)\n";
using std::chrono::milliseconds;

TEST(UvInstall, TheFormsNameTheSourcePackage) {
  // Whole vectors are compared, so the order of the words counts too: the program comes first and
  // the source path last.
  EXPECT_EQ(uv_form("/s/cli"), (std::vector<std::string>{"uv", "tool", "install", "--reinstall-package", "jiv",
                                                         "--refresh-package", "jiv", "--compile-bytecode", "/s/cli"}));
  EXPECT_EQ(pip_form("/s/cli"),
            (std::vector<std::string>{"python3", "-m", "pip", "install", "--user", "--force-reinstall", "/s/cli"}));
}

TEST(UvInstall, TheRaceIsTriedThreeTimesAndNothingElseIsRetried) {
  // Two races and then a success make three installs with a one-second pause between tries, hence
  // two pauses. Each failed try's error is still echoed.
  auto twice = install_with({{"FAKE_UV_RACE", "2"}});
  EXPECT_TRUE(twice.ok) << twice.err;
  EXPECT_EQ(uv_installs(), 3);
  const std::string kRaceLine = race_line();
  EXPECT_EQ(twice.err, kRaceLine + kRaceLine);
  EXPECT_EQ(twice.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(1000)}));
  // Without this the next count would include these calls and give 6 instead of 3.
  fs::remove_all(testing::tree() / "fake");

  // A third race uses up the tries. No pause follows the last one, so there are again two, and the
  // advice is printed after the three echoed lines.
  auto thrice = install_with({{"FAKE_UV_RACE", "3"}});
  EXPECT_FALSE(thrice.ok);
  EXPECT_EQ(uv_installs(), 3);
  EXPECT_EQ(thrice.err, kRaceLine + kRaceLine + kRaceLine +
                            "jiv: uv tool install hit the directory race (os error 66) three times. A concurrent jiv "
                            "process is rewriting bytecode into the venv mid-removal. Stop jiv processes and re-run.\n");
  EXPECT_EQ(thrice.pauses.size(), 2u);
  fs::remove_all(testing::tree() / "fake");

  // The error number alone does not make a race: this text has "os error 66" but not the failed
  // directory removal, so it gets one try.
  auto other = install_with({{"FAKE_UV_INSTALL_EXIT", "2"}, {"FAKE_UV_INSTALL_STDERR", "error: io (os error 66)"}});
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(uv_installs(), 1);
  EXPECT_EQ(other.err, "error: io (os error 66)");  // echoed as it is, nothing added
  EXPECT_TRUE(other.pauses.empty());
}

TEST(UvInstall, TheInstallMustVerifyOnDisk) {
  auto no_dir = install_with({{"FAKE_UV_TOOL_DIR_EXIT", "1"}});
  EXPECT_FALSE(no_dir.ok);
  // The text is the same as after a full wait, although none took place.
  EXPECT_EQ(no_dir.err, kNotVerified);
  EXPECT_TRUE(no_dir.pauses.empty());  // no wait without a directory to look in

  auto no_bytecode = install_with({{"FAKE_UV_NO_BYTECODE", "1"}});
  EXPECT_FALSE(no_bytecode.ok);
  EXPECT_EQ(no_bytecode.err, kNotVerified);
  // The first look comes before any pause, so 15 pauses mean 16 looks at most.
  EXPECT_EQ(no_bytecode.pauses, std::vector<milliseconds>(15, milliseconds(200)));

  auto deep = install_with({});  // the stand-in ships its .pyc under lib/python3.11/site-packages/jiv/__pycache__
  EXPECT_TRUE(deep.ok) << deep.err;
  EXPECT_TRUE(deep.pauses.empty());
}

// The same tree is tried twice, and the .pyc file added in between is the sole difference.
TEST(UvInstall, BytecodeThreeLevelsDownPassesAndOnlyPyFilesDoNot) {
  const fs::path tools = testing::tree() / "tools";
  auto knobs = with_uv();
  EnvScope env(knobs);
  testing::write_file(tools / "jiv/bin/jiv-py", "#!/bin/sh\n");
  testing::write_file(tools / "jiv/lib/a/b/mod.py", "");
  // Counts pauses, not looks: a tree that passes at once leaves it at 0.
  int looks = 0;
  auto count = [&](milliseconds) { ++looks; };
  std::ostringstream out, err;
  // uv answers its install with success and leaves the tree laid out here as it is.
  EnvScope quiet("FAKE_UV_INSTALL_EXIT", std::string("0"));
  EXPECT_FALSE(uv_install(uv_form("/s/cli"), Streams{out, err}, count));
  EXPECT_EQ(looks, 15);
  // Three directories below lib, so a search that stopped higher up would miss it.
  testing::write_file(tools / "jiv/lib/a/b/c/mod.cpython-311.pyc", "");
  looks = 0;
  EXPECT_TRUE(uv_install(uv_form("/s/cli"), Streams{out, err}, count));
  EXPECT_EQ(looks, 0);
}

TEST(ToolEnvProcesses, ListsTheEnvironmentsProcessesButNotItselfOrTheListing) {
  const std::string needle = "/t/jiv";
  // Each line is a case: 101 is kept without its leading blanks, 202 lacks the path, 303 and 404
  // are the listing's own tools, and 555 is the caller. 5550 starts with the same digits as 555,
  // so the process id has to be compared whole.
  const std::string listing =
      "  101 /t/jiv/bin/python /t/jiv/bin/jiv-py mux\n"
      "  202 /usr/bin/python3 other\n"
      "  303 ps -axo pid=,args= /t/jiv\n"
      "  404 awk -F x /t/jiv\n"
      "  555 /t/jiv/bin/jiv-py self\n"
      " 5550 /t/jiv/bin/jiv-py not-self\n";
  EXPECT_EQ(tool_env_lines(listing, needle, 555),
            (std::vector<std::string>{"101 /t/jiv/bin/python /t/jiv/bin/jiv-py mux", "5550 /t/jiv/bin/jiv-py not-self"}));
}

TEST(ToolEnvProcesses, ARunningProcessOfTheEnvironmentIsFound) {
  EnvScope env(with_uv());
  const fs::path tool_bin = testing::tree() / "tools/jiv/bin";
  fs::create_directories(tool_bin);
  // A copy inside the tool directory gives the child a command line that contains the
  // environment's path.
  fs::copy_file("/bin/sleep", tool_bin / "sleep");
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl((tool_bin / "sleep").c_str(), (tool_bin / "sleep").c_str(), "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Between fork and exec the child still shows the test program's command line. Listing it that
  // early would miss it, so the test waits until /proc shows the new path.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream cmd("/proc/" + std::to_string(child) + "/cmdline");
    std::string s;
    std::getline(cmd, s);
    return s.find(tool_bin.string()) != std::string::npos;
  }));
  // Taken while the child lives, but checked after it is killed and reaped, so a failed check on
  // the list leaves no process behind.
  const auto lines = live_tool_env_processes();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::to_string(child) + " " + (tool_bin / "sleep").string() + " 600");
}

TEST(ToolEnvProcesses, NoUvMeansAnEmptyListAndNothingRun) {
  fs::create_directories(testing::tree() / "empty-bin");
  EnvScope env({{"PATH", (testing::tree() / "empty-bin").string()}, {"JIV_FAKE_DIR", (testing::tree() / "fake").string()}});
  EXPECT_TRUE(live_tool_env_processes().empty());
  EXPECT_FALSE(fs::exists(testing::tree() / "fake/calls.jsonl"));
  EXPECT_EQ(front_end_dry_line("/s/cli"), std::nullopt);
  std::vector<std::string> failed;
  std::ostringstream out, err;
  EXPECT_FALSE(reinstall_front_end("/s/cli", failed, Streams{out, err}));
  EXPECT_EQ(err.str(), "Neither `uv` nor `pip` is available on PATH.\n");
  // The step keeps the label "uv install" even when neither tool exists.
  EXPECT_EQ(failed, std::vector<std::string>{"uv install"});
}

TEST(FrontEndLeg, UvIsChosenBeforePip) {
  EnvScope env(with_uv());
  // An empty file is enough, because pip is looked for by name but run as `python3 -m pip`.
  testing::write_file(testing::tree() / "uv-bin/pip", "");
  EXPECT_EQ(front_end_dry_line("/s/cli"),
            "Would run: uv tool install --reinstall-package jiv --refresh-package jiv --compile-bytecode /s/cli");
  std::vector<std::string> failed;
  std::ostringstream out, err;
  EXPECT_TRUE(reinstall_front_end("/s/cli", failed, Streams{out, err}, [](milliseconds) {}));
  EXPECT_TRUE(failed.empty()) << err.str();
  fs::remove(testing::tree() / "uv-bin/uv");
  EXPECT_EQ(front_end_dry_line("/s/cli"), "Would run: python3 -m pip install --user --force-reinstall /s/cli");
}

TEST(FrontEndLeg, WithoutUvPipReinstallsThePackage) {
  const fs::path bin = testing::tree() / "pip-bin";
  fs::create_directories(bin);
  testing::write_file(bin / "pip", "");
  // Both names are needed: pip makes the leg choose this form, and python3 is what it starts.
  fs::create_symlink(testing::fake_bin("venv/python3"), bin / "python3");
  const fs::path fake = testing::tree() / "fake";
  EnvScope env({{"PATH", bin.string()}, {"JIV_FAKE_DIR", fake.string()}});
  std::vector<std::string> failed;
  std::ostringstream out, err;
  EXPECT_TRUE(reinstall_front_end("/s/cli", failed, Streams{out, err}));
  EXPECT_TRUE(failed.empty());
  std::ifstream in(fake / "calls.jsonl");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(nlohmann::json::parse(line)["argv"],
            nlohmann::json::array({"-m", "pip", "install", "--user", "--force-reinstall", "/s/cli"}));
  // The same list is used again. It ends with one entry because the successful run before added
  // none.
  EnvScope failing("FAKE_PYTHON_PIP_EXIT", std::string("1"));
  EXPECT_FALSE(reinstall_front_end("/s/cli", failed, Streams{out, err}));
  EXPECT_EQ(failed, std::vector<std::string>{"uv install"});
}

}  // namespace
}  // namespace jiv::doctor_update
