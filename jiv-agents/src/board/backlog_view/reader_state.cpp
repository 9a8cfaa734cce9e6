/*
 * Carries the board from one reader cycle to the next. A tick first takes in a new snapshot or
 * counts a failed read, then derives the queue or reuses the last lists, and finally compares the
 * result with what was last published. The failure count is shared by reads and derivations, and
 * the stale mark comes from it.
 */
#include "board/backlog_view/reader_state.h"

#include <limits>

#include "board/backlog_view/side_facts.h"

namespace jiv::backlog_view {

ReaderState ReaderState::with_scope(BoardScope scope) { return ReaderState(std::move(scope)); }

void ReaderState::fail() {
  // Stops at the maximum, since wrapping to zero would make a long failing board look fresh.
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
}

ReaderState::Lists ReaderState::published_lists() const { return published_ ? published_->first : Lists{}; }

ReaderState::Lists ReaderState::reset() {
  failures_ = 0;
  derived_ = Derived::never;
  queue_overlay_.reset();
  return Lists{};
}

ReaderState::Lists ReaderState::derive(const std::optional<LiveClaims>& overlay, bool fresh) {
  if (!snapshot_) return reset();
  const std::optional<std::set<std::string>> projects =
      scope_.all ? std::nullopt : std::optional<std::set<std::string>>(scope_.projects);
  auto queue = derive_queue(*snapshot_, overlay, projects);
  // Recorded even if the derivation failed, so that the next tick can tell whether its claims
  // differ from those already tried.
  queue_overlay_ = overlay;
  if (!queue) {
    derived_ = Derived::failed;
    fail();
    return published_lists();
  }
  derived_ = Derived::queue;
  queue_ = std::move(*queue);
  // A derivation caused by new claims reuses the old snapshot, so its success says nothing about
  // reads and must not clear their failures.
  if (fresh) failures_ = 0;
  return Lists{queue_.cards, queue_.lane_counts};
}

std::optional<Board> ReaderState::tick(const std::optional<Version>& version, std::optional<std::string> snapshot,
                                       const std::optional<LiveClaims>& overlay) {
  bool fresh = false;
  auto take_in = [&] {
    version_ = version;
    // Both maps have to be derived before the snapshot text is moved away below.
    pr_map_ = derive_pr_map(*snapshot);
    session_map_ = derive_session_map(*snapshot);
    snapshot_ = std::move(snapshot);
    fresh = true;
  };
  if (version) {
    // A version that moved without a snapshot leaves version_ as it was, so the next tick still
    // sees a difference and can take the text in.
    if (!(version_ && *version_ == *version)) {
      if (snapshot)
        take_in();
      else
        fail();
    }
  } else if (version_) {
    if (snapshot) {
      take_in();
    } else {
      version_.reset();
      pr_map_.clear();
      session_map_.clear();
      snapshot_.reset();
    }
  }

  Lists current;
  if (fresh) {
    current = derive(overlay, true);
  } else if (derived_ == Derived::never) {
    current = snapshot_ ? derive(overlay, false) : reset();
  } else {
    // An overlay missing on either side counts as a change, so a reader that lost
    // its sweep derives again rather than trusting claims it no longer has.
    const bool same_overlay = (queue_overlay_ && queue_overlay_->has_value() && overlay && **queue_overlay_ == *overlay) ||
                              (!queue_overlay_ && !overlay);
    if (!same_overlay) {
      current = derive(overlay, false);
    } else if (derived_ == Derived::failed) {
      // An unusable snapshot counts again on each such tick: failures go 1, 2, 3, and the third
      // marks the last published cards stale.
      fail();
      current = published_lists();
    } else {
      current = Lists{queue_.cards, queue_.lane_counts};
    }
  }

  // Read after the derivation, which may have raised or cleared the count in this same tick.
  const bool stale = failures_ >= 3;
  bool overlay_changed = false;
  // A missing overlay is no change here and keeps the last published one; the first overlay is a
  // change even when empty.
  if (overlay && (!published_overlay_ || *published_overlay_ != *overlay)) {
    published_overlay_ = *overlay;
    overlay_changed = true;
  }
  const bool prs_changed = !published_prs_ || *published_prs_ != pr_map_;
  // Until something has been published these tests are true, so the first tick hands on a board
  // even if it is empty.
  const bool changed = !published_sessions_ || *published_sessions_ != session_map_ || prs_changed || overlay_changed ||
                       !published_ || published_->second != stale || published_->first.cards != current.cards ||
                       published_->first.lane_counts != current.lane_counts;
  if (!changed) return std::nullopt;
  // Has to copy current, because the return below moves its lists out.
  published_ = std::make_pair(current, stale);
  published_prs_ = pr_map_;
  published_sessions_ = session_map_;
  return Board{std::move(current.cards), std::move(current.lane_counts), stale, pr_map_, session_map_};
}

}  // namespace jiv::backlog_view
