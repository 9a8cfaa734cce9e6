#include "daemon/blocking/blocking_bound.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

namespace jiv::blocking_bound {

namespace fs = std::filesystem;

namespace {

bool walk(const fs::path& dir, std::uint64_t& total, std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return false;  // "directory_bytes budget exceeded"
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!walk(it->path(), total, deadline)) return false;
      continue;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                     : total + size;
  }
  return !ec;
}

}  // namespace

std::optional<std::uint64_t> directory_bytes_until(const fs::path& dir,
                                                   std::chrono::steady_clock::time_point deadline) {
  std::uint64_t total = 0;
  if (!walk(dir, total, deadline)) return std::nullopt;
  return total;
}

std::optional<std::uint64_t> directory_bytes(const fs::path& dir) {
  return directory_bytes_until(dir, std::chrono::steady_clock::now() + kDirectoryBytesBudget);
}

bool read_matching_lines(std::string_view line, std::string_view session_id) {
  auto v = nlohmann::json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return false;
  auto it = v.find("session_id");
  return it != v.end() && it->is_string() && it->get<std::string>() == session_id;
}

}  // namespace jiv::blocking_bound
