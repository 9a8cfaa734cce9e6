#pragma once
// The test delta of a branch: how many test declarations it adds and removes
// against a base, so the fleet's test suites shrink rather than grow, and which
// test files own the production code a diff touches, so a change audits them.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::test_delta {

namespace fs = std::filesystem;

enum class Bucket { none, python, rust, shell };

/// Whether `content` (a diff line's text, leading blanks removed) declares a
/// test in a file whose extension is `language` ("py", "rs", "sh").
Bucket declaration_bucket(std::string_view language, std::string_view content);

/// A path under a "tests" component, a test_*.py, conftest.py or a *_test.rs.
bool is_test_path(std::string_view path);

/// Test declarations added and removed by a diff, by language.
struct TestDelta {
  std::uint64_t py_added = 0, py_removed = 0;
  std::uint64_t rs_added = 0, rs_removed = 0;
  std::uint64_t sh_added = 0, sh_removed = 0;

  static TestDelta from_diff(std::string_view diff);
  std::int64_t py_net() const { return static_cast<std::int64_t>(py_added) - static_cast<std::int64_t>(py_removed); }
  std::int64_t rs_net() const { return static_cast<std::int64_t>(rs_added) - static_cast<std::int64_t>(rs_removed); }
  std::int64_t sh_net() const { return static_cast<std::int64_t>(sh_added) - static_cast<std::int64_t>(sh_removed); }
  std::uint64_t total_added() const { return py_added + rs_added + sh_added; }
  std::uint64_t total_removed() const { return py_removed + rs_removed + sh_removed; }
  std::int64_t total_net() const {
    return static_cast<std::int64_t>(total_added()) - static_cast<std::int64_t>(total_removed());
  }
  /// The six-line markdown table, no line end after the last line.
  std::string table() const;
};

/// What one diff touched, which test files grew, and how many declarations each
/// file section cut.
struct DiffCensus {
  std::vector<std::string> touched;
  std::vector<std::string> tests_grown;
  std::vector<std::pair<std::string, std::uint64_t>> cuts;
};

DiffCensus census(std::string_view diff);

/// `git diff --unified=0 RANGE -- *.py *.rs *.sh` in `cwd`. A range beginning
/// with "-" is refused before git runs, so no caller's ref becomes an option.
Result<std::string, std::string> diff_range(const std::string& git, const fs::path& cwd, const std::string& range);

/// The Python test paths `git ls-files` lists in `cwd`; none when git fails.
std::vector<std::string> python_test_files(const std::string& git, const fs::path& cwd);

/// The test files that own production file `path` under `root`, sorted, each once.
std::vector<std::string> owner_test_files(const std::string& path, const std::vector<std::string>& py_tests,
                                          const fs::path& root);

/// The owners of every touched production path, in order (unsorted, may repeat).
std::vector<std::string> owners_of(const DiffCensus& census, const std::vector<std::string>& py_tests,
                                   const fs::path& root);

/// "Owner tests unaudited: ..." or "Audited owners: ..."; none without owners.
std::optional<std::string> owners_report(const std::vector<std::string>& owners,
                                         const std::vector<std::string>& tests_grown,
                                         const std::vector<std::pair<std::string, std::uint64_t>>& cuts);

/// The refusal of a body that cut nothing and names no audited owners.
std::optional<std::string> owners_gate(std::string_view body, const std::vector<std::string>& owners,
                                       std::uint64_t total_cut);

/// `[test] max_net_new` of the configuration that applies to `dir`.
std::optional<std::int64_t> max_net_new(const fs::path& dir);

/// The net of "{base}...HEAD" held under `cap`: nothing when it passes, the
/// refusal text when it exceeds the cap, an error when the diff fails.
Result<std::optional<std::string>, std::string> shrink_only_gate(const std::string& git, const fs::path& cwd,
                                                                 const std::string& base,
                                                                 std::optional<std::int64_t> cap);

/// The `test-delta` verb: the words after the verb; the exit code.
int run_test_delta(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_test_delta(std::span<const std::string> args);

}  // namespace jiv::test_delta
