#pragma once
// Process-wide state of the store opener, all in one place: the SQLite setting
// made as the program loads, the facts the live store fence looks up once, the
// connections a forked child inherited from its parent's kept sets, and each
// thread's KeepOpen scope. Every other connection is owned by whoever opened or
// took it.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::store_conn::internal {

/// What the live store fence judges by that stays what it is for the life of
/// the process: the running program and the checkout it was built in, and the
/// account's home (asked only when a build could be refused). Looked up once,
/// they spare every store open a read of the password database and a walk of
/// the program's path.
struct FenceFacts {
  std::once_flag program_once;
  std::optional<std::filesystem::path> executable;
  std::optional<std::filesystem::path> worktree;
  std::once_flag home_once;
  std::optional<std::filesystem::path> passwd_home;
};
FenceFacts& fence_facts();

/// Keeps `conns`, inherited across a fork, open and reachable for the rest of
/// the process: never used there, never closed (a close would checkpoint the
/// parent's store), and not reported as leaks.
void leave_open(std::vector<Conn> conns);

/// A thread's KeepOpen scope: how deep its scopes nest and the connections it
/// keeps. One per thread, so that a scope only ever hands a connection back to
/// the thread that dropped it.
struct KeepScope {
  int depth = 0;
  pid_t owner = 0;  ///< the process the scope was opened in; a forked child has none
  KeptConns idle{Proof::SameFile, 0};
  bool active() const { return depth > 0 && owner == ::getpid(); }
};

/// This thread's scope.
KeepScope& keep_scope();

}  // namespace jiv::store_conn::internal
