#pragma once
// The push context: the programs, directory and stamps a guarded push works
// with, and the lease it pushes under.

#include <filesystem>
#include <optional>
#include <string>

namespace jiv::pr_push {

struct PushCtx {
  std::string git_bin = "git";
  std::string gh_bin = "gh";
  std::string jiv_bin = "jiv";
  std::filesystem::path cwd;
  std::filesystem::path stamps_dir;
  std::optional<std::string> lease;  ///< the remote branch head the push may replace
  bool force_ci_cancel = false;
};

}  // namespace jiv::pr_push
