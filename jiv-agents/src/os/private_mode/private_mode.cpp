#include "os/private_mode/private_mode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace jiv::private_mode {

namespace fs = std::filesystem;

bool create_private_directories(const fs::path& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return false;
  // The missing tail, innermost first; what exists above it is not ours to change.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) {
    narrow(dir);
    return false;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) {
        struct stat st;
        // Another process made it first: use it when it is a directory.
        if (::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        ec = std::make_error_code(std::errc::not_a_directory);
        return false;
      }
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
    // The umask may have taken owner bits away; the directory must stay usable.
    ::chmod(it->c_str(), 0700);
  }
  return true;
}

bool would_narrow(const struct stat& st) {
  if ((st.st_mode & 077) == 0) return false;
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return false;
  return st.st_uid == ::geteuid();
}

void narrow(const fs::path& p) {
  struct stat st;
  if (p.empty() || ::stat(p.c_str(), &st) != 0) return;
  if (!would_narrow(st)) return;
  ::chmod(p.c_str(), st.st_mode & 07700);
}

void set_private_file(const fs::path& p) { ::chmod(p.c_str(), 0600); }

}  // namespace jiv::private_mode
