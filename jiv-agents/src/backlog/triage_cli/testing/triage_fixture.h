#pragma once
// The triage verbs' test tree: a working directory outside any repository (so
// no project is detected unless a test says so), the graph seeded through the
// store, and a verb run with its output captured.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backlog/triage_cli/triage_cli.h"
#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"

namespace jiv::backlog::testing_triage {

/// What one verb run printed and returned.
struct Ran {
  int code;
  std::string out, err;
};

/// Runs `jiv backlog triage WORDS` in process.
inline Ran run_verb(const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = triage_cli::run(words);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

class TriageTree : public ::testing::Test {
 protected:
  void SetUp() override {
    was_ = std::filesystem::current_path();
    std::filesystem::create_directories(work());
    std::filesystem::current_path(work());
  }
  void TearDown() override { std::filesystem::current_path(was_); }

  static std::filesystem::path work() { return jiv::testing::tree() / "work"; }
  static std::filesystem::path home() { return jiv::testing::tree() / "home"; }
  static void seed(graph_store::Rows rows) { graph_test::seed(std::move(rows)); }
  /// A regular file where the graph's directory belongs: every open fails.
  static void break_graph() {
    const auto dir = graph_test::graph().parent_path();
    std::filesystem::remove_all(dir);
    jiv::testing::write_file(dir, "not a directory\n");
  }

  std::filesystem::path was_;
  jiv::testing::EnvScope env_{{{"JIV_CONFIG", std::nullopt},
                               {"JIV_CONFIG_SEARCH_ROOT", std::nullopt},
                               {"JIV_EVENTS_PATH", std::nullopt},
                               {"JIV_TRACKER_BACKEND", std::nullopt}}};
};

}  // namespace jiv::backlog::testing_triage
