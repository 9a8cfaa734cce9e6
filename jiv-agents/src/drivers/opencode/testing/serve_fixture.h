#pragma once
// A test's OpenCode: the stand-in program first on PATH, its knobs and logs in
// the test's tree, and every server it started killed when the test ends.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::opencode_testing {

class ServeFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  /// The agents home of the test.
  std::filesystem::path home() const;
  /// Sets a stand-in knob (read afresh by running servers).
  void knob(const std::string& name, const std::string& value) const;
  /// The stand-in's directory.
  std::filesystem::path fake_dir() const;
  /// Pids of the servers the stand-in started.
  std::vector<pid_t> serve_pids() const;
  /// The requests the servers received, in order.
  std::vector<nlohmann::json> requests() const;
  /// The lines of one of the stand-in's jsonl logs.
  std::vector<nlohmann::json> lines(const std::string& file) const;
  /// The stand-in's call records (argv, cwd).
  std::vector<nlohmann::json> lines_of_calls() const { return lines("calls.jsonl"); }

 private:
  std::string saved_path_;
};

}  // namespace jiv::opencode_testing
