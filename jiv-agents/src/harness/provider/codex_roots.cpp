#include "harness/provider/codex_roots.h"

#include <algorithm>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::provider {

namespace {

// git answers this from local files; the bound only guards against a hung one.
constexpr std::uint64_t kGitSecs = 10;

}  // namespace

std::optional<std::string> git_common_dir(const std::filesystem::path& dir) {
  bounded_cmd::Command cmd("git", {"-C", dir.native(), "rev-parse", "--path-format=absolute", "--git-common-dir"});
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), kGitSecs);
  if (!r || !r->success()) return std::nullopt;
  std::string out(text::trim(r->out));
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> codex_cache_roots() {
  if (auto uv = env::nonempty("UV_CACHE_DIR")) return {*uv};
  if (auto xdg = env::nonempty("XDG_CACHE_HOME")) return {(std::filesystem::path(*xdg) / "uv").string()};
  if (auto home = env::nonempty("HOME")) return {(std::filesystem::path(*home) / ".cache" / "uv").string()};
  return {};
}

std::vector<std::string> codex_writable_roots(const std::filesystem::path& cwd) {
  std::vector<std::string> roots;
  auto add = [&](const std::string& r) {
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);
  };
  if (auto git = git_common_dir(cwd)) add(*git);
  for (const auto& d : env::colon_list("JIV_WORKER_ADD_DIRS")) add(d);
  for (const auto& c : codex_cache_roots()) add(c);
  return roots;
}

}  // namespace jiv::provider
