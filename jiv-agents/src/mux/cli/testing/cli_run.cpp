/*
 * Runs the jiv program for tests inside a scratch tree and reads back what it leaves there. Each
 * run is pointed at mux and agents directories under the tree by environment variables, and the
 * server cleanup finds its processes through the same mux directory. Further helpers extract
 * journal rows of one type and the verb of a control message.
 */
#include "mux/cli/testing/cli_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "journal/event_store/journal_text.h"

namespace jiv::mux_cli::testing {

namespace fs = std::filesystem;

fs::path mux_dir() {
  const fs::path m = jiv::testing::tree() / "m";
  fs::create_directories(m);
  ::chmod(m.c_str(), 0700);
  return m;
}

fs::path agents_home() {
  const fs::path a = jiv::testing::tree() / "agents";
  fs::create_directories(a);
  return a;
}

// The defaults are added with try_emplace, so an entry the caller passes in `env` wins over them;
// the merged map then overrides options.env.
jiv::testing::ProcResult jiv_run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
                                 jiv::testing::RunOptions options) {
  env.try_emplace("JIV_MUX_DIR", mux_dir().string());
  env.try_emplace("JIV_AGENTS_HOME", agents_home().string());
  for (const char* v : {"JIV_SERVER", "JIV_SESSION", "JIV_PANE", "JIV_BIN"}) env.try_emplace(v, std::nullopt);
  args.insert(args.begin(), jiv::testing::bin("jiv").string());
  for (auto& [k, v] : env) options.env[k] = v;
  return jiv::testing::run(args, options);
}

std::map<std::string, std::optional<std::string>> server_env() {
  return {{"JIV_MUX_SHELL_INTEGRATION", "off"}, {"SHELL", "/bin/sh"}, {"JIV_AGENTS_DAEMON_BIN", "/bin/false"}};
}

StartedServer::~StartedServer() {
  const auto pid_text = jiv::testing::read_file(mux_dir() / "main.pid");
  // The check matters because kill with pid 0 would signal the test's own process group.
  if (const int pid = std::atoi(pid_text.c_str()); pid > 0) ::kill(pid, SIGKILL);
  const std::string panes = (mux_dir() / "panes").string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    // Entries of /proc that are not processes have no leading number, so atoi gives 0.
    if (pid <= 0) continue;
    std::string cmd = jiv::testing::read_file(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    // The panes path limits the kill to this tree; `--pane` alone could match another test's
    // processes.
    if (cmd.find("--pane") != std::string::npos && cmd.find(panes) != std::string::npos) ::kill(pid, SIGKILL);
  }
}

// A line that is not JSON fails the test, but the rows after it are still read.
std::vector<nlohmann::ordered_json> journal_rows(const fs::path& path, const std::string& type) {
  std::vector<nlohmann::ordered_json> rows;
  std::istringstream in(event_store::journal_text(path, {type}));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    if (!j.is_discarded() && j.value("type", "") == type) rows.push_back(std::move(j));
  }
  return rows;
}

// The verb comes back as JSON text, so a plain string verb keeps its quotes. A body without
// "Control" is returned unchanged.
std::string verb_of(const std::string& body) {
  auto j = nlohmann::ordered_json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("Control")) return body;
  return j["Control"]["verb"].dump();
}

}  // namespace jiv::mux_cli::testing
