/*
 * Replaces a leading "~" in a path with a home directory supplied by the caller; the environment
 * is not consulted here.
 */
#include "mux/connections/connections.h"

#include <filesystem>

#include "base/text/text.h"

namespace jiv::connections_view {

std::string expand_tilde(std::string_view path, const std::optional<std::string>& home) {
  if (!home) return std::string(path);
  std::string shown = text::utf8_lossy(*home);
  if (path == "~") return shown;
  // "~name/x" stops here and comes back unchanged, since just a bare "~" or a "~/" prefix stands
  // for the home.
  if (!path.starts_with("~/")) return std::string(path);
  std::filesystem::path out(shown);
  std::string_view rest = path.substr(2);
  // Appended component by component, so "~//x" keeps the home rather than becoming "/x".
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) out /= std::string(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out.string();
}

}  // namespace jiv::connections_view
