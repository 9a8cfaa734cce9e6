// Shared main of every test binary: each test gets a fresh temporary tree, and
// HOME, JIV_STATE_DIR, JIV_AGENTS_HOME, JIV_SPACES_DIR and JIV_CLAIMS_ROOT point
// into it, so no test can reach the real ~/.jiv.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "os/env/env.h"

namespace jiv::testing {
std::filesystem::path& current_tree();
}

// A test that kills a child whose start failed holds -1 as its pid, and a signal
// to -1 reaches every process the suite may signal (all of them, as root); one to
// 0 reaches the runner's own process group. The test programs link every kill
// through here (see area.cmake), so such a test dies alone instead.
extern "C" int __real_kill(pid_t pid, int sig);
extern "C" int __wrap_kill(pid_t pid, int sig) {
  if ((pid == -1 || pid == 0) && sig != 0) {
    fprintf(stderr, "test refused kill(%d, %d): a pid that is not one process or group\n", static_cast<int>(pid), sig);
    abort();
  }
  return __real_kill(pid, sig);
}

namespace {

namespace fs = std::filesystem;

// True when one of the process's environment values names `root` or a path
// under it: every process a test starts inherits the tree's HOME and homes.
bool environment_names(pid_t pid, const std::string& root) {
  std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[16384];
  ssize_t n = 0;
  while (env.size() < (1u << 20) && (n = ::read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<size_t>(n));
  ::close(fd);
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    size_t eq = env.find('=', at);
    if (eq != std::string::npos && eq < end) {
      std::string_view value(env.data() + eq + 1, end - eq - 1);
      if (value.starts_with(root) && (value.size() == root.size() || value[root.size()] == '/')) return true;
    }
    at = end + 1;
  }
  return false;
}

bool gone(pid_t pid) {
  if (__real_kill(pid, 0) != 0) return true;
  // A zombie has ended; whoever adopted it reaps it in its own time.
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  return paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace

namespace jiv::testing {

// A daemon, server or detached child a test left running would go on writing
// into its tree after the tree is removed, leaving files in the shared
// temporary directory; every such process is ended before the removal.
void end_processes_of(const std::filesystem::path& root) {
  const std::string r = root.string();
  const pid_t self = ::getpid();
  std::vector<pid_t> ended;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 1 || *end != '\0' || pid == self) continue;
      if (!environment_names(static_cast<pid_t>(pid), r)) continue;
      if (__real_kill(static_cast<pid_t>(pid), SIGKILL) == 0) ended.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  for (pid_t pid : ended) {
    for (int i = 0; i < 200 && !gone(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace jiv::testing

namespace {

namespace fs = std::filesystem;

class HermeticTree : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    remove_ended_tree();
    std::string tmpl = (fs::temp_directory_path() / "jiv-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    if (!made) abort();
    fs::path root = fs::canonical(made);
    jiv::testing::current_tree() = root;
    fs::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("JIV_STATE_DIR", (root / "home/.jiv").c_str(), 1);
    setenv("JIV_AGENTS_HOME", (root / "home/.jiv/agents").c_str(), 1);
    setenv("JIV_SPACES_DIR", (root / "home/.jiv/spaces").c_str(), 1);
    setenv("JIV_CLAIMS_ROOT", (root / "home/.jiv/claims").c_str(), 1);
    // Disk reclaim a test reaches (the daemon's daily pass) sweeps the test's own
    // tree, never the temporary directory other runs share.
    setenv("JIV_RECLAIM_TEMP_ROOT", (root / "tmp").c_str(), 1);
    // The ship ledger's machine-wide lock, which a reconcile that closes a merged
    // node takes, stays in the tree too.
    setenv("JIV_TEST_LEDGER_LOCK", (root / "jiv-ledger.lock").c_str(), 1);
    setenv("CARGO_MANIFEST_DIR", "1", 1);
    unsetenv("JIV_CONFIG");
    unsetenv("JIV_CONFIG_SEARCH_ROOT");
    unsetenv("JIV_GLOBAL_SETTINGS_PATH");
    // A suite run from inside a launched agent must not inherit its identity:
    // tests that play an agent set these themselves.
    unsetenv("JIV_AGENT_SELF");
    unsetenv("CLAUDE_JOB_DIR");
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    // Runs before the result is printed (listeners hear of a test's end in reverse
    // order), so a stray read fails the test that made it.
    for (const auto& name : jiv::env::take_stray_reads())
      ADD_FAILURE() << "the environment variable " << name
                    << " was read but is not listed in os/env/variables.cpp for that reader (a switch is read "
                       "through env::operator_switch only)";
    auto& root = jiv::testing::current_tree();
    if (!root.empty()) jiv::testing::end_processes_of(root);
    ended_ = {root, &info};
    root.clear();
  }
  // The tree goes once every listener has heard of the test's end: the listeners an
  // area's tests install hear of it after this one (the order is reversed), and one
  // that drains a writer thread of this process puts the test's last rows into the
  // tree, which would stand again in the temporary directory if it were gone by then.
  // Whether the test failed is read then too, so such a listener's failure keeps it.
  void OnTestProgramEnd(const ::testing::UnitTest&) override { remove_ended_tree(); }
  void remove_ended_tree() {
    auto [root, info] = std::exchange(ended_, {});
    if (root.empty() || info->result()->Failed() || jiv::env::is_set("JIV_KEEP_TEST_TREES")) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::pair<fs::path, const ::testing::TestInfo*> ended_;
};

// Under ThreadSanitizer a test program reports its own races on its standard
// error, where the failing test shows them; the programs it starts write theirs
// to files in a folder of this program's own under the one the suite checks at
// its end, since a daemon's standard error goes to its log or nowhere. Set before
// any thread runs: the runtime of this process has read its options already, its
// children read this. The folder, when there is one.
fs::path send_child_reports_to_files() {
#if defined(__SANITIZE_THREAD__)
  auto dir = jiv::env::nonempty("JIV_TEST_TSAN_REPORTS");
  if (!dir) return {};
  const fs::path own = fs::path(*dir) / std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(own, ec);
  std::string options = jiv::env::var("TSAN_OPTIONS").value_or("");
  options += (options.empty() ? "" : ":") + std::string("log_path=") + (own / "report").string();
  setenv("TSAN_OPTIONS", options.c_str(), 1);
  return own;
#else
  return {};
#endif
}

// A report a started program wrote while a test ran fails that test, with the
// report in its output; the suite's last check still sees every report, also
// those written after a test ended.
class ChildReports : public ::testing::EmptyTestEventListener {
 public:
  explicit ChildReports(fs::path dir) : dir_(std::move(dir)) {}
  void OnTestStart(const ::testing::TestInfo&) override { seen_ = listed(); }
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& file : listed()) {
      if (std::find(seen_.begin(), seen_.end(), file) != seen_.end()) continue;
      std::ifstream in(file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ADD_FAILURE() << "a program this test started reported a race (" << file.string() << "):\n" << text;
    }
  }

 private:
  std::vector<fs::path> listed() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    return out;
  }
  fs::path dir_;
  std::vector<fs::path> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path reports = send_child_reports_to_files();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new HermeticTree);
  if (!reports.empty()) ::testing::UnitTest::GetInstance()->listeners().Append(new ChildReports(reports));
  return RUN_ALL_TESTS();
}
