#pragma once
// Test helper: another process that holds an SQLite lock on a store until
// released, so lock and busy paths run against a real second writer.

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace jiv::testing {

/// A forked child that opens `path`, runs `sql` (for example "BEGIN IMMEDIATE")
/// and keeps the connection open until release() or destruction.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& path, const std::string& sql) {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      sqlite3* db = nullptr;
      char ok = 'n';
      if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        ok = 'y';
      }
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(stop[0], &c, 1);  // returns when the parent closes its end
      sqlite3_close_v2(db);
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    stop_fd_ = stop[1];
    char c = 'n';
    if (read(ready[0], &c, 1) == 1) held_ = c == 'y';
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  /// True when the child ran its SQL and holds what it took.
  bool held() const { return held_; }

  /// Lets the child close its connection and waits for it.
  void release() {
    if (stop_fd_ >= 0) {
      close(stop_fd_);
      stop_fd_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  bool held_ = false;
};

}  // namespace jiv::testing
