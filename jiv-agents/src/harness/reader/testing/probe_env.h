#pragma once
// The world a conformance-reader test runs in: a temporary real state root,
// temporary directory and HOME, the probe-jiv stand-in as the umbrella program,
// and a fixture source checkout as the current directory, whose contract copies,
// readiness capture script and grid fixtures the test shapes, with a stand-in for
// the probe's own executable answering the honesty sweep and the manifest evaluation.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::harness_reader::testing {

/// Every variable the isolation removes from a child's environment.
extern const std::vector<std::string> kIsolationDropped;

/// For one test: the environment, the checkout and the seams; all put back at the end.
class ProbeWorld {
 public:
  /// `faults` go to the stand-in's PROBE_JIV_FAULTS.
  explicit ProbeWorld(std::string faults = "");
  ~ProbeWorld();
  ProbeWorld(const ProbeWorld&) = delete;
  ProbeWorld& operator=(const ProbeWorld&) = delete;

  /// The fixture checkout (the current directory during the test).
  std::filesystem::path checkout() const;
  /// The temporary directory the scratch roots go under.
  std::filesystem::path tmp() const;
  /// The real state root of the test's environment.
  std::filesystem::path real_root() const;
  /// The stand-in's log directory.
  std::filesystem::path fake_dir() const;

  /// The honesty sweep's answer: its stdout and exit status.
  void sweep(const std::string& out, int exit = 0);
  /// The manifest evaluation's answer: its stdout and exit status.
  void manifest_eval(const std::string& out, int exit = 0);
  /// What the manifest evaluation read on stdin, empty when it did not run.
  std::string manifest_eval_stdin() const;
  /// Writes the readiness capture script, printing `out` and exiting `exit`.
  void capture_script(const std::string& out, int exit = 0);
  /// Writes the pinned grid fixture of `harness`.
  void grid_fixture(const std::string& harness, const std::string& text);
  /// Edits one contract copy without staging it.
  void edit_contract_copy();
  /// A sweep that measured the contract population and found nothing, a capture
  /// and fixture the evaluation matches: every row line passes.
  void all_clean(const std::string& harness);

  /// The stand-in's calls, one JSON object each.
  std::vector<nlohmann::json> calls() const;
  /// The scratch roots left under the temporary directory.
  std::vector<std::filesystem::path> scratch_roots() const;

 private:
  std::unique_ptr<jiv::testing::EnvScope> env_;
  std::filesystem::path saved_cwd_;
};

/// Writes an executable shell script.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace jiv::harness_reader::testing
