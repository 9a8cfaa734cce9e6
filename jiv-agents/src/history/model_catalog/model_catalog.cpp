#include "history/model_catalog/model_catalog.h"

#include <sys/stat.h>

#include "os/env/env.h"

namespace jiv::model_catalog {

namespace fs = std::filesystem;

fs::path state_dir() {
  if (auto dir = env::nonempty("JIV_STATE_DIR")) return fs::path(*dir);
  if (auto home = env::var("HOME")) return fs::path(*home) / ".jiv";
  return fs::path(".jiv");
}

fs::path cache_file(const fs::path& state_dir) { return state_dir / "cache" / "models-dev.json"; }

bool is_stale(const fs::path& cache, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(cache.c_str(), &st) != 0) return true;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (mtime > now) return false;
  return now - mtime > std::chrono::seconds(86400);
}

bool refresh_if_stale(const fs::path& state_dir) {
  return is_stale(cache_file(state_dir), std::chrono::system_clock::now());
}

}  // namespace jiv::model_catalog
