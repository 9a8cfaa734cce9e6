#pragma once
// `claim export`: copies the shared primary (the remote SQL store) into a new
// local SQLite file: its schema and every row of its ordinary tables. The copy is
// built beside the output under a staging name it creates itself, and takes the
// output's name only when complete, committed and checkpointed; an existing
// output or staging file is never touched, and a failed copy removes its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result/result.h"
#include "journal/store_remote/store_remote.h"
#include "store/store_conn/store_conn.h"

namespace jiv::store_export {

/// Why an export failed, as the user reads it after "claim export: ".
struct ExportError {
  std::string text;

  std::string message() const { return text; }
};

/// Rows copied per ordinary table, in the order the tables were copied.
using RowCounts = std::vector<std::pair<std::string, std::uint64_t>>;

/// Rows asked for per remote query.
inline constexpr int kBatchRows = 200;

/// How long a whole export may take: each exchange is bounded per step, but a
/// primary that sends a byte now and then would otherwise hold it for ever.
inline constexpr std::chrono::seconds kExportBudget{300};

/// Runs `claim export` with the words after "export"; returns the exit code
/// (0 copied, 1 failed, 2 arguments refused).
int run_store_export(std::span<const std::string> args);
/// As above, writing the outcome to `out` and refusals and failures to `err`.
int run_store_export(std::span<const std::string> args, std::ostream& out, std::ostream& err);

/// Copies the remote store into the new file `out` within `budget`; the row
/// counts, or the first failure.
Result<RowCounts, ExportError> export_store(const store_remote::Remote& remote, const std::filesystem::path& out,
                                            std::chrono::steady_clock::duration budget = kExportBudget);

/// Copies one table's rows into the open local transaction on `local`, by rowid
/// in batches, or by offset for a table without rowids; the number of rows copied.
Result<std::uint64_t, ExportError> copy_rows(const store_remote::Remote& remote, store_conn::Conn& local,
                                             const std::string& table);

/// Where the copy is built: `out` with its extension replaced by "partial".
std::filesystem::path staging_path(const std::filesystem::path& out);

}  // namespace jiv::store_export
