#pragma once
// The one road of the publishing passes to GitHub: a gh run with its captured
// output, replaceable so that each pass's table can be shown without a network.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::publish_review {

/// What one gh run left; `ok` exactly when it exited with status 0.
struct GhOutput {
  std::string out;
  std::string err;
  int code = -1;
  bool ok = false;
};

/// Runs gh with `args` in `cwd`; `token`, when given, is GH_TOKEN for that child alone.
using Gh = std::function<GhOutput(const std::vector<std::string>& args, const std::optional<std::string>& token,
                                  const std::filesystem::path& cwd)>;

/// `gh` from the search path, standard input closed, bounded at 120 s for a read
/// and 60 s for a POST; a time-out is code -1 with "timed out after {n}s", a
/// program that cannot start code -1 with "gh spawn failed: {error}".
GhOutput gh_real(const std::vector<std::string>& args, const std::optional<std::string>& token,
                 const std::filesystem::path& cwd);

/// "owner/repo" of a pull-request URL: the two pieces before the first "pull"
/// piece; empty when there is none.
std::string slug_from_url(std::string_view url);

}  // namespace jiv::publish_review
