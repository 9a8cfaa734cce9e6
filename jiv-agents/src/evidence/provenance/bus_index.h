#pragma once
// The mail bus as one job reads it: every message of the live log and its nine
// rotations, kept so that a delivered message found again in a transcript can
// be told for mail rather than typing.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::provenance {

/// One message of the bus. Its texts are views of the index's storage (or of
/// whatever outlives the row, for a row made by hand).
struct BusRow {
  std::string_view id;                          ///< empty when absent or not text
  std::string_view ts;                          ///< the time it was written, as written; empty when absent
  std::string_view body;                        ///< never blank
  std::optional<std::string_view> from_session;
  std::optional<std::string_view> to_session;   ///< read from `meta` only
  std::optional<std::uint64_t> stated_words;    ///< the line's own `word_count`, when it gives one

  /// The line's own count, else the body's words (counted when asked: most
  /// readers of the bus never ask).
  std::uint64_t word_count() const;
};

/// A snapshot of the bus, owned by the job that loaded it. A copy shares the
/// texts its rows point into.
struct BusIndex {
  /// The live log's rows in line order, then those of ".1", ".2", and so on.
  std::vector<BusRow> rows;
  /// The files read and the decoded members the rows' views point into; a
  /// million-line bus is kept as its own text rather than as a string per field.
  std::shared_ptr<const std::deque<std::string>> texts;

  /// The bus log at `log` and its rotations ".1" to ".9", read until the first
  /// one that is missing, unreadable, not text or over 64 MiB. Never fails:
  /// what cannot be read only makes the index smaller.
  static BusIndex load(const std::filesystem::path& log);
};

/// The rows sorted by `ts` text, ascending; rows of equal `ts` keep index order.
std::vector<const BusRow*> sorted_by_ts(const std::vector<const BusRow*>& rows);

}  // namespace jiv::provenance
