#pragma once
// The mail bus as one job reads it: every message of the live log and its nine
// rotations, kept so that a delivered message found again in a transcript can
// be told for mail rather than typing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace jiv::provenance {

/// One message of the bus.
struct BusRow {
  std::string id;                          ///< empty when absent or not text
  std::string ts;                          ///< the time it was written, as written; empty when absent
  std::string body;                        ///< never blank
  std::optional<std::string> from_session;
  std::optional<std::string> to_session;   ///< read from `meta` only
  std::uint64_t word_count = 0;            ///< the line's own count, else the body's words
};

/// A snapshot of the bus, owned by the job that loaded it.
struct BusIndex {
  /// The live log's rows in line order, then those of ".1", ".2", and so on.
  std::vector<BusRow> rows;

  /// The bus log at `log` and its rotations ".1" to ".9", read until the first
  /// one that is missing, unreadable, not text or over 64 MiB. Never fails:
  /// what cannot be read only makes the index smaller.
  static BusIndex load(const std::filesystem::path& log);
};

/// The rows sorted by `ts` text, ascending; rows of equal `ts` keep index order.
std::vector<const BusRow*> sorted_by_ts(const std::vector<const BusRow*>& rows);

}  // namespace jiv::provenance
