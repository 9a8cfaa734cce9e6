#pragma once
// For one scope: the tests/fakes stand-ins first on this process's PATH, and
// JIV_FAKE_DIR naming where they log and keep state; both put back after it.

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::tracker::testing {

/// A knob file's name and its text.
using Knobs = std::vector<std::pair<std::string, std::string>>;

/// A failure case of a stand-in: its knobs and what the backend then says.
struct KnobCase {
  const char* name;
  Knobs knobs;
  const char* want;  ///< the start of the error message
};

class StandInPath {
 public:
  explicit StandInPath(const std::filesystem::path& fake_dir)
      : fake_dir_(fake_dir), saved_path_(current("PATH")), saved_fake_(current("JIV_FAKE_DIR")) {
    std::filesystem::create_directories(fake_dir);
    put("PATH", jiv::testing::fake_bin("gh").parent_path().string() + ":/usr/bin:/bin");
    put("JIV_FAKE_DIR", fake_dir.string());
  }
  ~StandInPath() {
    put("PATH", saved_path_);
    put("JIV_FAKE_DIR", saved_fake_);
  }
  StandInPath(const StandInPath&) = delete;
  StandInPath& operator=(const StandInPath&) = delete;

  /// Replaces every knob file of the stand-ins with `knobs`.
  void set_knobs(const Knobs& knobs) {
    std::filesystem::remove_all(fake_dir_ / "knobs");
    for (const auto& [name, text] : knobs) jiv::testing::write_file(fake_dir_ / "knobs" / name, text);
  }

  /// A PATH without any stand-in (nor any other program), until the scope ends.
  void empty_path() { put("PATH", jiv::testing::tree().string()); }

 private:
  // Read past the product's environment reader: these are the test's own settings.
  static std::optional<std::string> current(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  std::filesystem::path fake_dir_;
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_fake_;
};

}  // namespace jiv::tracker::testing
