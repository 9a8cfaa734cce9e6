#pragma once
// Reading the legacy archive file (graph-archive.json) of the time before the
// backlog lived in graph.db: its `entries` rows, as they are, tolerating the
// bare number words (NaN, Infinity) that older writers put into it.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "base/result/result.h"
#include "graph/store/graph_store.h"

namespace jiv::graph_store {

/// How a legacy archive file was judged.
struct ArchiveRead {
  enum class Kind { Missing, Entries, Malformed, NoEntries };
  Kind kind = Kind::Missing;
  Rows entries;      ///< Entries: the rows of `entries`, in file order
  std::string text;  ///< Malformed: why the file is not a usable archive
};

/// Outside JSON strings, each bare NaN, Infinity or -Infinity token followed by
/// the end, a blank, ",", "}" or "]" becomes null; everything else is kept.
std::string null_number_words(std::string_view text);
/// Reads the archive at `path`; never changes it. A missing file is `Missing`,
/// a file that cannot be read or decoded an `Unreadable` error.
Result<ArchiveRead, StoreError> read_archive_raw(const std::filesystem::path& path);

}  // namespace jiv::graph_store
