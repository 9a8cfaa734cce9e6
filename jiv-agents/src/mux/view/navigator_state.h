#pragma once
// The state of the navigator and of the pane search field while they are open.
// Kept light: the overlay slots hold these, and every painter includes the slots.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace jiv::client {

/// The status classes a navigator row carries; `kNavAll` is the filter that keeps every class.
inline constexpr uint8_t kNavBlocked = 0, kNavWorking = 1, kNavDone = 2, kNavUnmeasured = 3, kNavIdle = 4,
                         kNavEmpty = 5, kNavAll = 255;

/// The rows of the layout the navigator last built them from (navigator.h).
struct NavRowsCache;

/// The open navigator: the typed filter, the cursor into the filtered rows, the
/// status filter, the pending bytes of its key fold, and its rows as last built:
/// every typed key filters them again, and only a new layout builds them anew.
struct NavState {
  std::string filter;
  size_t cursor = 0;
  uint8_t kind = kNavAll;
  std::string pending;
  std::shared_ptr<NavRowsCache> rows;
};

/// The open search field of one pane: the query, whether it was sent, and the
/// server's match counts once it answered.
struct SearchField {
  uint64_t pane = 0;
  std::string query;
  bool committed = false;
  uint32_t total = 0, current = 0;
  std::string pending;
  bool operator==(const SearchField&) const = default;
};

/// The pending bytes of the prompts' key folds, each emptied when its prompt opens.
struct PromptPending {
  std::string create, rename, recruit, move_pick;
};

}  // namespace jiv::client
