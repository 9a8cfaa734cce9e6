#pragma once
// The approvals store of the effect gate: where it lives, how it is opened and
// laid out, and the drain of its outbox of events into the events journal. It
// holds who asked for which outside effect, so it is private to its owner.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::effect_gate {

/// How long a connection waits for the store's write lock.
inline constexpr std::chrono::milliseconds kStoreBusyWait{30'000};
/// How long a drain waits for another drain of the same store to end.
inline constexpr std::chrono::milliseconds kDrainLockWait{2'000};

/// The store of `cwd`'s state root (`db/approvals.db`), or
/// "no resolvable state root (set JIV_STATE_DIR or HOME)".
Result<std::filesystem::path, std::string> default_db_path(const std::filesystem::path& cwd);

/// The store at `path`, its directories (0700) and file (0600) made when
/// missing, in write-ahead-log mode with full sync and its four tables; the
/// error text when any step fails. Existing rows and tables are left as they are.
Result<store_conn::Conn, std::string> open_db(const std::filesystem::path& path);

/// Moves the outbox into `journal`, in sequence order, each row deleted once
/// appended; a row that is not JSON stays, a failed append stops with the rest
/// kept. Without a journal nothing moves. One drain of a store at a time: a
/// drain that cannot get "{db}.drain.lock" within 2 s leaves the rows for the next.
void drain(store_conn::Conn& conn, const std::filesystem::path& db, const std::optional<std::filesystem::path>& journal);

}  // namespace jiv::effect_gate
