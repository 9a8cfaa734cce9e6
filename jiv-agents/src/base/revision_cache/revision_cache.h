#pragma once
// A one-entry cache of something loaded from a store that counts its writes: the
// held value answers while it is asked for under the same key at the same
// revision. What to answer when the current revision cannot be read differs by
// caller, so each says so.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace jiv::revision_cache {

/// What a lookup answers when the current revision is unknown.
enum class WhenUnknown {
  Reload,    ///< nothing, so the caller loads afresh
  KeepHeld,  ///< the held value, so doubt never costs a load
};

/// Holds at most one value, with the key and revision it was loaded at. Safe to
/// share between threads; a thread-local one pays an uncontended lock.
template <class Key, class Value>
class RevisionCache {
 public:
  struct Entry {
    Key key;
    int64_t revision = 0;
    Value value;
  };

  /// The held value when it was stored under `key` and `current` is its revision;
  /// with `current` unknown, as `when_unknown` says. Nothing for another key.
  std::optional<Value> lookup(const Key& key, std::optional<int64_t> current, WhenUnknown when_unknown) const {
    std::lock_guard<std::mutex> g(mu_);
    if (!held_ || !(held_->key == key)) return std::nullopt;
    if (!current) {
      if (when_unknown == WhenUnknown::KeepHeld) return held_->value;
      return std::nullopt;
    }
    if (*current != held_->revision) return std::nullopt;
    return held_->value;
  }

  /// The held entry, whatever its revision.
  std::optional<Entry> held() const {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }

  /// Moves whenever the held entry is replaced or forgotten: while it stays
  /// where it was before a read of the entry, the entry is still the one read,
  /// which a caller may keep beside it and use without taking the lock.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  /// Replaces the held entry.
  void store(Key key, int64_t revision, Value value) {
    std::lock_guard<std::mutex> g(mu_);
    held_ = Entry{std::move(key), revision, std::move(value)};
    generation_.fetch_add(1, std::memory_order_release);
  }

  /// Forgets the held entry.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    held_.reset();
    generation_.fetch_add(1, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::optional<Entry> held_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace jiv::revision_cache
