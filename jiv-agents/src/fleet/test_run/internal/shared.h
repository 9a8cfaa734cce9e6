#pragma once
// The small helpers the verb, the doors and the markers of this area share.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace jiv::test_run::internal {

/// Writes `line` and a line feed on stderr in one write, ignoring errors.
inline void say_line(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

/// True when two paths name the same place, component by component.
inline bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto i = a.begin(), j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j)
    if (*i != *j) return false;
  return i == a.end() && j == b.end();
}

/// True when `p` is a directory itself, not a link to one.
inline bool real_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// Whole seconds from `t` to `now`, 0 when `now` is earlier.
inline std::uint64_t whole_secs(std::chrono::steady_clock::time_point t,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

/// The wall clock in ms since the Unix epoch, 0 before it.
inline std::int64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : ms;
}

/// The canonical form of `p`, or `p` as given when it has none.
inline std::filesystem::path canonical_or_given(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path c = std::filesystem::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace jiv::test_run::internal
