#pragma once
// The board reader's memory between its cycles: it re-derives the queue only when
// the store's version or the claim overlay moved, keeps the last good cards when
// reads or derivations fail, marks them stale from the third failure in a row,
// and hands on a board only when something a client sees has changed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "board/backlog_view/queue.h"
#include "board/backlog_view/scope.h"

namespace jiv::backlog_view {

/// The store version a snapshot was read at.
using Version = std::pair<std::int64_t, std::uint64_t>;

/// What one cycle publishes.
struct Board {
  std::vector<proto::BacklogCard> cards;
  std::vector<std::pair<std::string, std::size_t>> lane_counts;
  bool stale = false;
  std::map<std::string, std::uint64_t> pr_map;
  std::map<std::string, std::string> session_map;
  bool operator==(const Board&) const = default;
};

class ReaderState {
 public:
  /// The empty state: no snapshot, no queue ever derived, no failures, `scope` applied to every derivation.
  static ReaderState with_scope(BoardScope scope);

  /// One cycle: the version read (none when the store gave none), the snapshot
  /// text read (none when the read failed) and the claim overlay of the last
  /// sweep (none before the first). A board only when a client would see a change.
  std::optional<Board> tick(const std::optional<Version>& version, std::optional<std::string> snapshot,
                            const std::optional<LiveClaims>& overlay);

  const BoardScope& scope() const { return scope_; }
  /// Consecutive failed reads or derivations, saturating.
  std::uint32_t failures() const { return failures_; }

 private:
  explicit ReaderState(BoardScope scope) : scope_(std::move(scope)) {}

  enum class Derived { never, failed, queue };
  struct Lists {
    std::vector<proto::BacklogCard> cards;
    std::vector<std::pair<std::string, std::size_t>> lane_counts;
  };

  void fail();
  Lists published_lists() const;
  Lists derive(const std::optional<LiveClaims>& overlay, bool fresh);
  Lists reset();

  BoardScope scope_;
  std::optional<Version> version_;
  std::optional<std::string> snapshot_;
  std::map<std::string, std::uint64_t> pr_map_;
  std::map<std::string, std::string> session_map_;
  Derived derived_ = Derived::never;
  Queue queue_;
  std::optional<std::optional<LiveClaims>> queue_overlay_;
  std::optional<std::pair<Lists, bool>> published_;
  std::optional<LiveClaims> published_overlay_;
  std::optional<std::map<std::string, std::uint64_t>> published_prs_;
  std::optional<std::map<std::string, std::string>> published_sessions_;
  std::uint32_t failures_ = 0;
};

}  // namespace jiv::backlog_view
