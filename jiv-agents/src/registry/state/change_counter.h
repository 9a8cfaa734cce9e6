#pragma once
// The registry's change counter: a small shared file beside the graph database
// in which every registry commit of this program counts itself once it has
// landed. A reader that keeps the file mapped tells "nothing was committed since
// I last looked" with one memory read, where the revision query would open a
// read transaction on the store. The revision stays the authority: the counter
// only says when a reader may skip asking for it.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace jiv::registry_store {

/// The counter file of a graph database: the database path with ".registry-seq" appended.
std::filesystem::path change_counter_path(const std::filesystem::path& db);

/// Counts one landed registry commit on `db` (call it after the COMMIT). A
/// counter that cannot be written is left alone: readers of a counter that
/// stops moving fall back on the revision within their trust bound.
void publish_change(const std::filesystem::path& db);

/// A read-only mapping of a database's counter, kept by a reader that polls it.
class ChangeCounter {
 public:
  /// Maps the counter of `db`; a missing or unusable file leaves it unmapped.
  explicit ChangeCounter(const std::filesystem::path& db);
  ChangeCounter(const ChangeCounter&) = delete;
  ChangeCounter& operator=(const ChangeCounter&) = delete;
  ~ChangeCounter();

  /// The database whose counter this is.
  const std::filesystem::path& db() const { return db_; }
  /// The count now; nothing when the counter is not mapped.
  std::optional<uint64_t> value() const;

 private:
  std::filesystem::path db_;
  const uint64_t* word_ = nullptr;
};

}  // namespace jiv::registry_store
