#pragma once
// Copies of a live store. A store in WAL mode keeps its latest commits in its
// write-ahead log until a checkpoint moves them into the main file, and the
// stores' writers leave that log behind for the next process: a copy of the main
// file alone lacks them (and may lack the tables themselves). Every copy of a
// store goes through SQLite's online backup here, which reads the store as a
// reader does, log and all.

#include <chrono>
#include <filesystem>

#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::store_conn {

/// How a copy paces itself against the writers of its source.
struct CopyPace {
  int pages = 256;                              ///< pages copied per step
  std::chrono::milliseconds between{0};         ///< pause after each step, for the source's writers
  std::chrono::milliseconds busy_wait{25};      ///< pause after a step a writer held up
  std::chrono::milliseconds budget{30'000};     ///< how long writers may hold the copy up in all
};

/// Copies the store `from` reads, with what its write-ahead log holds, over the
/// main database of `to`. A commit to the source during the copy starts it again
/// from the first page; "backup stayed busy past the budget" when writers hold
/// it up past the pace's budget.
Result<void, SqlError> copy_into(Conn& from, Conn& to, const CopyPace& pace = {});

/// The store `from` reads copied into the file `dst` (made owner-only when
/// missing, its content replaced when there) through copy_into; `dst` is closed
/// whole, so it may then be copied or moved as a plain file.
Result<void, SqlError> copy_to_file(Conn& from, const std::filesystem::path& dst, const CopyPace& pace = {});

/// copy_to_file from the live store at `src`, read through a connection of its own.
Result<void, SqlError> copy_store_file(const std::filesystem::path& src, const std::filesystem::path& dst,
                                       const CopyPace& pace = {});

}  // namespace jiv::store_conn
