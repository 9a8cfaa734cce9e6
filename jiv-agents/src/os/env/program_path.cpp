/*
 * Walks PATH through a shrinking view, one stat per entry, and stops at the first hit or after the
 * last entry.
 */
#include "os/env/program_path.h"

#include <sys/stat.h>

#include "os/env/env.h"

namespace jiv::env {

namespace fs = std::filesystem;

std::optional<fs::path> find_on_path(std::string_view name) {
  const auto path = var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    // Tested only after the candidate, so the last entry is tried too: "/a:/b" takes two passes.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace jiv::env
