// The real daemon's first scheduler tick runs one machine watch tick.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "fleet/capacity/capacity.h"
#include "fleet/capacity/machine_watch.h"
#include "home/paths/paths.h"
#include "daemon/machine_watch/testing/journal_rows.h"

extern char** environ;

namespace jiv::machine_watch::arm {
namespace daemon_tick_test {

namespace t = jiv::testing;
namespace fs = std::filesystem;
using json_text::Json;

// The daemon in a process group of its own, ended with its children.
struct Daemon {
  // Stays -1 when fork fails. The destructor checks for that before it signals, since kill on a
  // negated pid addresses a whole process group and a pid of 0 would hit the test's own.
  pid_t pid = -1;
  Daemon(const fs::path& cwd, const fs::path& log, const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    // Splits at the first equals sign, so a value that contains one stays whole: A=b=c becomes the
    // name A and the value b=c.
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      const auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // An entry with a value overrides the inherited variable; one without a value removes it from
    // the daemon's environment.
    for (const auto& [k, v] : changes)
      if (v) env[k] = *v;
      else env.erase(k);
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer to the strings inside lines, so lines must not grow or go away before
    // execve. The arrays are built before fork, which leaves the child nothing but system calls to
    // make.
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    const std::string program = t::bin("jiv-agents-daemon").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    // Close-on-exec applies to this descriptor alone. The copies dup2 makes on 1 and 2 do not
    // inherit the flag, so the daemon keeps its output.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      // _exit ends the child without running the exit handlers or flushing the buffers it copied
      // from the test process.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
  }
  ~Daemon() {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    // Polling with WNOHANG both detects the exit and collects the child. After 30 seconds without
    // one, the whole group is killed and the wait becomes a blocking one.
    const bool gone = t::eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(30));
    if (!gone) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::vector<Json> rows_of(const fs::path& journal, const char* type) {
  return machine_watch::testing::journal_rows(journal, {type});
}

// Runs the built daemon against a private home and config, waits for the machine watch row in its
// journal, stops it, and then inspects what the tick left behind: the sample row, the capacity
// state and the sccache watch file.
TEST(MachineWatchDaemon, TheFirstSchedulerTickSamplesJournalsAndFeeds) {
  const fs::path root = t::tree() / "daemon-tick";
  const fs::path home_dir = root / "home";
  const auto agents = paths::AgentsHome::at(home_dir / ".jiv" / "agents");
  const fs::path bin = root / "bin";
  // A script that appends its arguments to a log. Its directory comes first in the daemon's PATH,
  // so it is found before an installed sccache.
  t::write_file(bin / "sccache", "#!/bin/sh\necho \"$@\" >> '" + (root / "sccache.log").string() + "'\nexit 0\n");
  fs::permissions(bin / "sccache", fs::perms::owner_all);
  t::write_file(root / "config.toml", "[agents]\nmax_live = 4\n");
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home_dir.string()},
      {"JIV_AGENTS_HOME", agents.path().string()},
      {"PATH", bin.string() + ":/usr/bin:/bin"},
      {"JIV_BIN", t::fake_bin("jiv").string()},
      {"JIV_FAKE_DIR", (root / "fake").string()},
      {"JIV_CONFIG", (root / "config.toml").string()},
      {"JIV_MACHINE_BRAKE", (root / "machine-brake.json").string()},
      {"JIV_MACHINE_LOAD_ASK", (root / "machine-load-ask.json").string()},
      {"JIV_SCCACHE", "1"},
      {"JIV_SCCACHE_WATCH", std::nullopt},
      {"SCCACHE_DISABLE", std::nullopt},
      {"JIV_CARGO_TARGETS_BASE", (root / "base").string()},
      {"JIV_OWNER_PID", std::nullopt},
      {"JIV_AGENTS_IDLE_EXIT_SECS", std::nullopt},
      {"CI", std::nullopt},
  };
  // The path depends on the environment, so it is worked out under the same HOME and unset
  // JIV_SCCACHE_WATCH that the daemon gets. The inner scope restores the test's own environment
  // afterwards.
  fs::path watch;
  {
    t::EnvScope scope({{"HOME", home_dir.string()}, {"JIV_SCCACHE_WATCH", std::nullopt}});
    watch = machine_watch::sccache_watch_path();
  }
  const fs::path journal = agents.path() / "events.jsonl";
  // Other arms may write control_plane_tick rows too, so the row is picked by its arm field.
  auto tick_row = [&]() -> std::optional<Json> {
    for (const auto& r : rows_of(journal, "control_plane_tick"))
      if (r["data"].value("arm", "") == "machine_watch") return r;
    return std::nullopt;
  };
  {
    // The daemon lives for this block only. Leaving it stops the process, so the checks further
    // down read files it no longer writes.
    Daemon daemon(root, root / "daemon.log", env);
    ASSERT_GT(daemon.pid, 0);
    // A tick ends with its ledger row and the answers it applies; everything
    // checked below is written before that row.
    EXPECT_TRUE(t::eventually([&] { return tick_row().has_value(); }, std::chrono::seconds(180),
                              std::chrono::milliseconds(200)))
        << "no machine watch tick row; the daemon wrote:\n" << t::read_file(root / "daemon.log");
  }
  t::end_processes_of(root);

  const auto samples = rows_of(journal, "machine_sample");
  // The wait lasts at most 180 seconds, less than the 300 second interval checked below, so a
  // second sample is not yet due.
  ASSERT_EQ(samples.size(), 1u);
  const Json& data = samples[0]["data"];
  // The sample comes from the real host, so its verdict can differ from run to run and just its
  // type is checked.
  EXPECT_TRUE(data["verdict"].is_string());
  EXPECT_EQ(data["load_band_per_core"], 10.0);
  EXPECT_TRUE(data["processes"].is_number_unsigned());
  const auto row = tick_row();
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["data"]["scheduler"], "daemon");
  EXPECT_EQ((*row)["data"]["interval_s"], 300);

  const auto state = capacity::read_state(agents.path());
  ASSERT_TRUE(state);
  // The ceiling is the max_live of 4 from the config written above. The effective value depends on
  // the host, so it is only required to be at least 1.
  EXPECT_EQ(state->ceiling, 4u);
  EXPECT_GE(state->effective, 1u);
  EXPECT_GT(state->updated_epoch, 0);

  ASSERT_TRUE(fs::exists(watch)) << watch;
  const auto w = json_text::parse(t::read_file(watch));
  ASSERT_TRUE(w && w->is_object());
  EXPECT_TRUE(w->contains("last_pid"));
  EXPECT_TRUE((*w)["restarts"].is_array());
  // No server in the census, opted in: the stand-in was asked to start one.
  EXPECT_NE(t::read_file(root / "sccache.log").find("--start-server"), std::string::npos);
}

}  // namespace daemon_tick_test
}  // namespace jiv::machine_watch::arm
