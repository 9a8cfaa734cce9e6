#pragma once
// The outcome of moving one state-root file, the receipt of a run, the run's
// stamp and its backup directory, and parking a file aside into that directory.
// The migration, the store relocation and the reclaim lanes share them.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::state_migrate {

/// The outcome for one file.
struct Status {
  enum class Kind { moved, merged, parked, deleted, absent, pending, refused } kind = Kind::absent;
  std::string text;  ///< why, for pending and refused

  static Status moved() { return {Kind::moved, {}}; }
  static Status merged() { return {Kind::merged, {}}; }
  static Status parked() { return {Kind::parked, {}}; }
  static Status deleted() { return {Kind::deleted, {}}; }
  static Status absent() { return {Kind::absent, {}}; }
  static Status pending(std::string why) { return {Kind::pending, std::move(why)}; }
  static Status refused(std::string why) { return {Kind::refused, std::move(why)}; }

  /// "moved", "merged", "parked", "deleted", "absent", "pending" or "refused".
  std::string_view word() const;
  /// True for pending and refused, which carry a text.
  bool has_text() const { return kind == Kind::pending || kind == Kind::refused; }
  bool operator==(const Status&) const = default;
};

/// A status and the name it concerns.
struct Entry {
  Status status;
  std::string name;
};

/// The entries of one run, in the order they were made.
struct Receipt {
  std::vector<Entry> entries;

  /// "{} moved, {} merged, {} parked, {} deleted, {} pending, {} refused, {} absent".
  std::string summary() const;
  /// Number of entries of one kind.
  std::size_t count(Status::Kind k) const;
};

/// The run stamp "YYYYMMDDTHHMMSSZ" in UTC; a clock before 1970 gives 1970's start.
std::string run_stamp(std::chrono::system_clock::time_point t);

/// `backups/state-root-migration/<stamp>` under the root; creates nothing.
std::filesystem::path backup_dir(const std::filesystem::path& root, std::string_view stamp);

/// Moves a file (or directory) into the run's backup directory, under its own
/// name or the first free name with ".1", ".2" ... appended: parked or refused.
Status park_file(const std::filesystem::path& root, std::string_view stamp, const std::filesystem::path& path);

/// Parks the entry `name` directly under the root; absent when nothing has that name.
Status park_entry(const std::filesystem::path& root, std::string_view stamp, std::string_view name);

/// The text escaped for a JSON string: \" \\ \t \n, other controls as \u00xx.
std::string json_escape(std::string_view text);

}  // namespace jiv::state_migrate
