#include "install/plugin_install/user_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "os/atomic_file/atomic_file.h"

namespace fs = std::filesystem;

namespace jiv::plugin_install {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Result<void, std::string> replace_user_file(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec) target = resolved;
  }
  mode_t mode = 0666;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // A new file gets what the umask leaves of the usual mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (!fs::is_directory(dir, ec)) return Err(std::string(std::strerror(ENOENT)));
  const fs::path temp = atomic_file::temp_path_for(target);
  auto w = atomic_file::write_file_atomic_via(target, temp, bytes, mode);
  if (!w) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return Err(w.error().code ? w.error().code.message() : w.error().text);
  }
  return {};
}

bool path_within(const fs::path& p, const fs::path& dir) {
  auto a = p.begin();
  for (auto b = dir.begin(); b != dir.end(); ++b, ++a) {
    if (b->empty()) continue;
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

}  // namespace jiv::plugin_install
