/*
 * Gives each test its own fake `opencode` and reads back what that program logged. Setup puts the
 * fake's directory at the front of PATH and exports the fake's data directory; tests then write
 * knob files and parse JSONL logs under it. Teardown takes the pids to kill from one of those
 * logs, then puts the saved PATH back.
 */
#include "drivers/opencode/testing/serve_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>

#include "base/testkit/test_env.h"

namespace jiv::opencode_testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;

void ServeFixture::SetUp() {
  const char* path = ::getenv("PATH");
  saved_path_ = path ? path : "";
  ::setenv("PATH", (t::fake_bin("opencode").parent_path().string() + ":" + saved_path_).c_str(), 1);
  ::setenv("JIV_FAKE_DIR", fake_dir().c_str(), 1);
  fs::create_directories(fake_dir() / "knobs");
}

void ServeFixture::TearDown() {
  // WNOHANG keeps teardown from blocking on a process that has not exited yet.
  for (pid_t pid : serve_pids()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, WNOHANG);
  }
  ::setenv("PATH", saved_path_.c_str(), 1);
  ::unsetenv("JIV_FAKE_DIR");
}

fs::path ServeFixture::home() const { return fs::path(::getenv("JIV_AGENTS_HOME")); }

fs::path ServeFixture::fake_dir() const { return t::tree() / "fake-opencode"; }

void ServeFixture::knob(const std::string& name, const std::string& value) const {
  t::write_file(fake_dir() / "knobs" / name, value);
}

std::vector<nlohmann::json> ServeFixture::lines(const std::string& file) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(fake_dir() / file);
  std::string line;
  // A log that does not exist yields an empty list, so teardown also works when no server was
  // started.
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<pid_t> ServeFixture::serve_pids() const {
  std::vector<pid_t> out;
  for (const auto& l : lines("serve-pids.jsonl")) out.push_back(l["pid"].get<pid_t>());
  return out;
}

std::vector<nlohmann::json> ServeFixture::requests() const { return lines("serve-requests.jsonl"); }

}  // namespace jiv::opencode_testing
