#pragma once
// What the store relocation compares: every table's row count, the highest
// `seq` of the tables that have one, and the verify record that keeps both
// beside a parked store. Also taking and clearing the migration fence that tells
// other processes a relocation is under way.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result/result.h"

namespace jiv::store_conn {
class Conn;
}

namespace jiv::state_migrate {

/// Table name to row count, in ascending byte order of the names.
using TableCounts = std::map<std::string, std::int64_t>;
/// Table name to MAX(seq), for the tables that have a non-NULL one.
using SeqMarks = std::map<std::string, std::int64_t>;

/// A failed tally: SQLite's or the file system's message, nothing added.
struct TallyError {
  std::string text;

  std::string message() const { return text; }
};

/// Counts the rows of every table outside SQLite's own.
Result<TableCounts, TallyError> table_counts(store_conn::Conn& c);

/// The seq high-water marks over the tables of `counts`.
Result<SeqMarks, TallyError> seq_high_water(store_conn::Conn& c, const TableCounts& counts);

/// The verify record's text: "name\tcount\tseq-or-hyphen\n" per table.
std::string verify_text(const TableCounts& counts, const SeqMarks& seqs);

/// Writes the record for one parked store: `<store>.verify.tsv` in the backup directory.
Result<void, TallyError> write_verify_record(const std::filesystem::path& backup_dir, const std::string& store_name,
                                             const TableCounts& counts, const SeqMarks& seqs);

/// The record's file name for a parked store name.
std::string verify_record_name(const std::string& store_name);

/// The fence text as a pid: trimmed, one optional "+", digits, at most 2^32-1.
std::optional<std::uint32_t> parse_fence_pid(std::string_view text);

/// How taking the fence ended.
enum class FenceTake { taken, live, unwritable };

/// Takes `fence` for `pid` with create-new semantics, removing a dead holder's fence first.
FenceTake take_fence(const std::filesystem::path& fence, std::uint32_t pid);

/// Removes the fence only when it names `pid`; every error is ignored.
void clear_own_fence(const std::filesystem::path& fence, std::uint32_t pid);

}  // namespace jiv::state_migrate
