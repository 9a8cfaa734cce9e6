#pragma once
// Process-wide state of the store opener, all in one place: the SQLite setting
// made as the program loads, the connections a forked child inherited from its
// parent's kept sets, and each thread's KeepOpen scope. Every other connection
// is owned by whoever opened or took it.

#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "store/store_conn/kept_conn.h"
#include "store/store_conn/store_conn.h"

namespace jiv::store_conn::internal {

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
