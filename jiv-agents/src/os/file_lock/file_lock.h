#pragma once
// Advisory whole-file locks (flock) held for a scope. Every lock file of the
// system goes through here so that timing and release behave the same everywhere.

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result/result.h"

namespace jiv::file_lock {

/// Why a lock could not be taken.
struct LockError {
  enum class Kind { busy, io } kind;  ///< busy: another holder kept it past the wait
  std::string text;                   ///< human text naming the lock file

  std::string message() const { return text; }
};

/// An exclusive flock on an open file; released when the value is destroyed.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// The descriptor of the lock file (to write a holder record into it).
  int fd() const { return fd_; }
  /// The path that was locked.
  const std::filesystem::path& path() const { return path_; }
  /// True while the lock is held.
  bool held() const { return fd_ >= 0; }
  /// Releases the lock early.
  void release();

 private:
  friend Result<FileLock, LockError> lock_exclusive(const std::filesystem::path&, std::chrono::milliseconds,
                                                    std::chrono::milliseconds);
  friend Result<FileLock, LockError> try_lock_descriptor(int, const std::filesystem::path&);
  FileLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

/// Opens (creating with mode 0600 and parent directories) and locks `path`,
/// polling every `poll` until `wait` has passed; a zero wait tries once.
Result<FileLock, LockError> lock_exclusive(const std::filesystem::path& path, std::chrono::milliseconds wait,
                                           std::chrono::milliseconds poll = std::chrono::milliseconds(10));

/// One attempt, without waiting, at the lock of `fd`, a descriptor of `path`
/// the caller opened (and so created with the mode it chose). The lock owns
/// `fd` once taken; when it is not, the descriptor is closed. Busy and failure
/// read as lock_exclusive's with a zero wait.
Result<FileLock, LockError> try_lock_descriptor(int fd, const std::filesystem::path& path);

/// Opens `path` for writing (created with `mode` less the umask when missing,
/// never truncated, parents not made) and waits up to `wait` for its lock.
/// The errors read "cannot open {path}: {why}" and "cannot lock {path}: {why}".
Result<FileLock, std::string> open_and_lock(const std::filesystem::path& path, unsigned mode,
                                            std::chrono::milliseconds wait);

}  // namespace jiv::file_lock
