#pragma once
// What the bootstrap's tests share: a directory of stand-in tools to put on PATH
// (uv, curl), the environment that points the bootstrap at the test's tree, and
// the recorded waits in place of real sleeps.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"
#include "install/bootstrap/provision.h"

namespace jiv::bootstrap::testing {

namespace fs = std::filesystem;
namespace t = jiv::testing;

/// A PATH directory holding links to the named stand-ins only.
inline fs::path tools_dir(const std::vector<std::string>& programs) {
  const fs::path dir = t::tree() / "tools";
  fs::create_directories(dir);
  for (const auto& p : programs)
    if (!fs::exists(fs::symlink_status(dir / p))) fs::create_symlink(t::fake_bin(p == "uv" ? "uv-bin/uv" : p), dir / p);
  return dir;
}

inline fs::path fake_dir() { return t::tree() / "fake"; }
inline fs::path tool_env() { return fake_dir() / "uv-tools" / "jiv"; }

/// The bootstrap's environment over the test's tree: HOME in it, no cache or
/// config override, the front end unpinned, and PATH holding `programs` then the system.
inline std::map<std::string, std::optional<std::string>> boot_env(const std::vector<std::string>& programs) {
  return {{"HOME", (t::tree() / "home").string()},
          {"XDG_CACHE_HOME", std::nullopt},
          {"JIV_CONFIG", std::nullopt},
          {"JIV_PY", std::nullopt},
          {"JIV_BOOTSTRAP_WHEEL", std::nullopt},
          {"JIV_FAKE_DIR", fake_dir().string()},
          {"JIV_FAKE_LOG_ENV", std::nullopt},
          {"CI", std::nullopt},
          {"PATH", tools_dir(programs).string() + ":/usr/bin:/bin"}};
}

/// The lines of the stand-ins' call log naming `program` with `word` in their arguments.
inline int calls_of(const std::string& program, const std::string& word) {
  std::ifstream in(fake_dir() / "calls.jsonl");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"program\":\"" + program + "\"") != std::string::npos &&
        line.find("\"" + word + "\"") != std::string::npos)
      ++n;
  return n;
}

/// Records the bootstrap's waits instead of sleeping them, for the test's length.
struct RecordedWaits {
  std::vector<long> ms;
  Seams saved = seams();
  RecordedWaits() {
    seams().sleep = [this](std::chrono::milliseconds d) { ms.push_back(static_cast<long>(d.count())); };
  }
  ~RecordedWaits() { seams() = saved; }
  RecordedWaits(const RecordedWaits&) = delete;
  RecordedWaits& operator=(const RecordedWaits&) = delete;
};

}  // namespace jiv::bootstrap::testing
