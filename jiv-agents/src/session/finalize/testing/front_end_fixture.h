#pragma once
// A front-end tree for the tests of the end of a session: the stand-in
// interpreter as `cli/.venv/bin/python3`, the package marker, and a `jiv-py`
// beside the interpreter that JIV_PY names, so the module runner picks this
// tree; the `jiv` stand-in through JIV_BIN; both logging to one directory.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::testing {

/// Makes `root` a front-end tree whose interpreter is the python3 stand-in.
void make_front_end_tree(const std::filesystem::path& root);

/// A front-end tree under the test's tree, configured for one scope, with
/// `extra` variables (knobs) set beside it.
class FrontEnd {
 public:
  explicit FrontEnd(std::map<std::string, std::optional<std::string>> extra = {});

  std::filesystem::path root;      ///< the tree
  std::filesystem::path python;    ///< its interpreter
  std::filesystem::path fake_dir;  ///< where the stand-ins log

  /// Every logged call, in order.
  std::vector<nlohmann::json> calls() const;
  /// The argv of every logged call of a program whose path ends in `program`.
  std::vector<std::vector<std::string>> argvs(const std::string& program) const;

 private:
  std::unique_ptr<EnvScope> env_;
};

/// Whether a process with this pid still runs (a zombie counts as gone).
bool process_runs(long pid);

}  // namespace jiv::testing
