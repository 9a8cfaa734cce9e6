#include "fleet/stale_spaces/stale_spaces.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "base/text/text.h"

namespace jiv::stale_spaces {

namespace fs = std::filesystem;

std::vector<std::string> registered_worktree_names(std::string_view porcelain) {
  std::vector<std::string> names;
  constexpr std::string_view kPrefix = "worktree ";
  std::size_t at = 0;
  while (at < porcelain.size()) {
    const auto nl = porcelain.find('\n', at);
    std::string_view line = porcelain.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? porcelain.size() : nl + 1;
    if (!line.starts_with(kPrefix)) continue;
    std::string_view path = line.substr(kPrefix.size());
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty()) names.push_back(text::utf8_lossy(name));
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> split_candidates(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto dash = rest.find('-'); dash != std::string_view::npos; dash = rest.find('-', dash + 1))
    out.emplace_back(std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 1)));
  return out;
}

namespace {

struct Search {
  std::size_t budget;
  Decoded out;

  // True when `p` is a directory; false when it is not; none when the probe failed
  // or none are left.
  std::optional<bool> probe(const fs::path& p) {
    if (budget == 0) return std::nullopt;
    --budget;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return false;
    return std::nullopt;
  }

  static bool triable(std::string_view component) {
    // An empty component would stand for the directory itself.
    return !component.empty() && component != "." && component != "..";
  }

  // False once the search cannot decide.
  bool walk(const fs::path& dir, std::string_view rest) {
    for (const auto& [component, more] : split_candidates(rest)) {
      if (!triable(component)) continue;
      auto is_dir = probe(dir / component);
      if (!is_dir) return false;
      if (*is_dir && !walk(dir / component, more)) return false;
    }
    if (!triable(rest)) return true;
    auto is_dir = probe(dir / std::string(rest));
    if (!is_dir) return false;
    if (*is_dir) out.paths.push_back(dir / std::string(rest));
    return true;
  }
};

}  // namespace

Decoded decode_slug(std::string_view slug, std::size_t max_probes) {
  if (!slug.starts_with('-')) return {};
  Search s{max_probes, {}};
  if (!s.walk("/", slug.substr(1))) {
    s.out.paths.clear();
    s.out.undecided = true;
  }
  return s.out;
}

}  // namespace jiv::stale_spaces
