#include "registry/cleanup/codex_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "daemon/blocking/blocking_bound.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"

namespace jiv::codex_index {

namespace fs = std::filesystem;

namespace {

// How long an edit waits for another editor of the index, and how often the
// file may change under one edit before it gives up.
constexpr std::chrono::seconds kLockWait{10};
constexpr int kAttempts = 8;

struct Read {
  bool missing = false;
  std::string text;
  mode_t mode = 0644;
};

Result<Read, std::string> read_index(const fs::path& index) {
  Read r;
  auto text = safe_read::read_regular(index, safe_read::kStoreDocCap);
  if (!text) {
    if (text.error().kind == safe_read::ReadError::Kind::missing) {
      r.missing = true;
      return r;
    }
    return Err("codex index unreadable: " + text.error().message());
  }
  struct stat st {};
  if (::stat(index.c_str(), &st) == 0) r.mode = st.st_mode & 07777;
  r.text = std::move(*text);
  return r;
}

// Writes `bytes` to a new file beside the index, synced, with the index's mode.
Result<fs::path, std::string> write_beside(const fs::path& index, const std::string& bytes, mode_t mode) {
  fs::path tmp = atomic_file::temp_path_for(index);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Err("codex index write failed: " + tmp.string() + ": " + std::strerror(errno));
  int err = atomic_file::write_all(fd, bytes);
  if (!err && ::fchmod(fd, mode) != 0) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err) {
    ::unlink(tmp.c_str());
    return Err("codex index write failed: " + tmp.string() + ": " + std::strerror(err));
  }
  return tmp;
}

// Bytes appended to the replaced file after it was checked go to the end of the
// new one. Closes `old_fd`.
void carry_late_appends(int old_fd, size_t checked, const fs::path& index) {
  if (old_fd < 0) return;
  std::string late;
  char buf[65536];
  ssize_t n;
  while ((n = ::pread(old_fd, buf, sizeof buf, static_cast<off_t>(checked + late.size()))) > 0)
    late.append(buf, static_cast<size_t>(n));
  ::close(old_fd);
  if (late.empty()) return;
  int fd = ::open(index.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  (void)atomic_file::write_all(fd, late);
  ::close(fd);
}

}  // namespace

std::string IndexError::message() const { return label.empty() ? text : text + " (" + label + ")"; }

fs::path index_lock_path(const fs::path& index) { return fs::path(index.string() + ".lock"); }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

Result<bool, IndexError> cascade_codex_index(const fs::path& index, std::string_view session_id,
                                             std::string_view label) {
  return cascade_codex_index_with(index, session_id, label, {});
}

Result<bool, IndexError> cascade_codex_index_with(const fs::path& index, std::string_view session_id,
                                                  std::string_view label, const std::function<void()>& between) {
  auto fail = [&](std::string text) { return Err(IndexError{std::string(label), std::move(text)}); };
  auto lock = file_lock::lock_exclusive(index_lock_path(index), kLockWait, std::chrono::milliseconds(25));
  if (!lock) return fail("codex index lock unavailable: " + lock.error().message());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto read = read_index(index);
    if (!read) return fail(read.error());
    if (read->missing) return false;
    std::string kept;
    bool dropped = false;
    for (std::string_view line : split_lines(read->text)) {
      if (blocking_bound::read_matching_lines(line, session_id)) {
        dropped = true;
        continue;
      }
      kept.append(line);
      kept.push_back('\n');
    }
    if (!dropped) return false;
    auto tmp = write_beside(index, kept, read->mode);
    if (!tmp) return fail(tmp.error());
    if (between) between();
    // Held open across the rename: an append that lands on the old file after the
    // check below is still found there and carried over.
    int old_fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC);
    // Codex appends without our lock: the new file replaces the index only when
    // the index still holds exactly what the kept lines were made from.
    auto again = read_index(index);
    if (again && !again->missing && again->text == read->text) {
      if (::rename(tmp->c_str(), index.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp->c_str());
        if (old_fd >= 0) ::close(old_fd);
        return fail(std::string("codex index write failed: ") + std::strerror(err));
      }
      carry_late_appends(old_fd, read->text.size(), index);
      return true;
    }
    if (old_fd >= 0) ::close(old_fd);
    ::unlink(tmp->c_str());
    if (!again) return fail(again.error());
    if (again->missing) return false;
  }
  return fail("codex index kept changing while it was rewritten; nothing was removed");
}

}  // namespace jiv::codex_index
