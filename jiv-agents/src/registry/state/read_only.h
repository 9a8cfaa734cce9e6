#pragma once
// The registry read without the write open: for a reader that runs often and
// changes nothing (a hook on every tool call), a read-only connection to the
// registry tables answers as the full open would whenever that open would find
// nothing to do. The write open's WAL switch, pragmas and directory set-up, and
// its close, are then not paid.

#include <filesystem>
#include <optional>

#include "base/result/result.h"
#include "registry/row/registry_doc.h"
#include "store/store_conn/store_conn.h"

namespace jiv::registry_read {

/// A read-only connection to the graph database holding `registry`'s tables,
/// given only when the write open would have nothing to set up or move: the
/// live store fence admits the store, it exists, its tables are there and
/// imported, and no legacy registry file lies beside it. A reset mark the store
/// carries is announced as the write open announces it. Nothing otherwise (and
/// nothing is printed): the caller takes the full open, which then does what
/// it has to and reports what fails.
std::optional<store_conn::Conn> open_ready(const std::filesystem::path& registry);

/// The decoded registry, as `state::load_registry` gives it (same rows, notices
/// and errors), read through `open_ready` when it gives a connection and
/// through the full open otherwise.
Result<state::Registry, state::StateError> load(const std::filesystem::path& registry);

/// While alive, the read-only connection a `load` on this thread opened stays
/// open for the next `load` of the same store on this thread, as long as the
/// path still names the file it was opened on: a short-lived program that
/// asks the registry several questions opens the store and reads its schema
/// once. Each load still makes every check `open_ready` makes and reads in a
/// transaction of its own, so it sees what is committed when it runs. Scopes
/// nest; the kept connection closes when the outermost one ends.
class KeepReading {
 public:
  KeepReading();
  ~KeepReading();
  KeepReading(const KeepReading&) = delete;
  KeepReading& operator=(const KeepReading&) = delete;
};

}  // namespace jiv::registry_read
