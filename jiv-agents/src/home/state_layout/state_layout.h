#pragma once
// The embedded state layout table: where every machine-wide state file lives
// under the state root, what kind of file it is and which program moves it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result/result.h"

namespace jiv::state_layout {

/// How a layout row's file is moved and merged.
enum class Kind { Sqlite, Anchor, Append, Overwrite, Marker, Page, Lock, Park };

/// Which program moves a row's file.
enum class Owner { Daemon, Mux };

/// One row of the layout table.
struct Row {
  std::string legacy_name;  ///< old top-level name; park rows may hold one "*"
  std::string new_rel;      ///< place relative to the state root; "-" for park rows
  Kind kind = Kind::Park;
  Owner owner = Owner::Daemon;

  /// True for a park row whose legacy name holds "*".
  bool is_glob() const { return legacy_name.find('*') != std::string::npos; }
};

/// A layout text that does not parse.
struct ParseError {
  std::string text;  ///< e.g. "state-root layout table line 3: unknown kind (\"...\")"

  std::string message() const { return text; }
};

/// Parses a layout text into rows in text order.
Result<std::vector<Row>, ParseError> parse_table(std::string_view text);

/// The rows of the shipped table, in table order (built once per process).
const std::vector<Row>& rows();

/// The path to use today for `legacy_name` under `root` (new place, else legacy, else new). Never fails.
std::filesystem::path place(const std::filesystem::path& root, std::string_view legacy_name);

/// Where `place` found the file it placed by: the device and inode of the file
/// (links followed) whose presence chose the place; nothing when none was there.
struct Found {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

/// `place`, also giving the file it found, so a caller that needs the file's
/// identity does not look at it a second time.
std::filesystem::path place(const std::filesystem::path& root, std::string_view legacy_name,
                            std::optional<Found>& found);

/// What `place` looks at for one name under one root, worked out from those
/// two alone, for a caller that places the same name again and again: only
/// the looks at the files are made each time.
struct Placement {
  struct Look {
    std::string file;              ///< the file whose presence chooses `place`
    std::filesystem::path place;   ///< the answer it chooses
  };
  std::vector<Look> looks;         ///< in the order they are made
  std::filesystem::path otherwise; ///< the answer when no file is there
};
Placement placement(const std::filesystem::path& root, std::string_view legacy_name);

/// `place` by a worked-out placement: the same answer and the same `found`.
const std::filesystem::path& place(const Placement& placement, std::optional<Found>& found);

/// The table word of a kind ("sqlite", "anchor", ...).
std::string_view kind_name(Kind k);

/// The table word of an owner ("daemon" or "mux").
std::string_view owner_name(Owner o);

}  // namespace jiv::state_layout
