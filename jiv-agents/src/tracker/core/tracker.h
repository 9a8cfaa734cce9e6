#pragma once
// The work tracker interface: the backlog's items read from, and closed in, a
// tracker (the backlog graph itself, or an outside issue tracker), with the two
// records every backend hands back and the one error they fail with.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::tracker {

using Json = json_text::Json;

/// Whether a work item is still to be done.
enum class State { open, closed };

/// "open" or "closed".
std::string_view state_text(State state);

/// One work item as a backend knows it.
struct TrackerNode {
  std::string id;                     ///< the backend's own identifier
  std::optional<std::string> title;
  State state = State::open;
  std::optional<std::string> parent;  ///< the parent item's id
  std::vector<std::string> blocked_by;
  std::optional<std::string> details;  ///< body or description
  std::optional<std::string> url;
  std::optional<std::string> size;     ///< size or estimate, as text
};

/// A work item as a listing returns it.
struct Candidate {
  TrackerNode node;
  std::string priority;               ///< a label such as "p0" to "p3"
  std::optional<double> rank;
  std::optional<std::string> created_at;  ///< in the backend's own form
  std::optional<std::string> closed_at;   ///< in the backend's own form
};

/// The node's eight keys in declaration order, every one written (null, []).
Json node_json(const TrackerNode& node);
/// The node's eight keys, then "priority", "rank" (always a float), "created_at", "closed_at".
Json candidate_json(const Candidate& candidate);

/// Why a tracker operation failed.
struct TrackerError {
  enum class Kind {
    NotFound,  ///< the backend knows no item of the id (`text` is the id)
    Backend,   ///< the backend failed: unreadable data, a failed child, a malformed answer
    Invalid,   ///< the request cannot be served as asked or as configured
  };
  Kind kind = Kind::Backend;
  std::string text;

  static TrackerError not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
  static TrackerError backend(std::string message) { return {Kind::Backend, std::move(message)}; }
  static TrackerError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  /// "not found: {id}", or the message unchanged.
  std::string message() const { return kind == Kind::NotFound ? "not found: " + text : text; }
};

/// The answer a door prints for an error: {"not_found": true} (without the id) or {"error": message}.
Json error_value(const TrackerError& error);

/// A work tracker backend, built for one command and used from one thread.
class Tracker {
 public:
  virtual ~Tracker() = default;
  /// "graph", "github" or "linear".
  virtual std::string_view name() const = 0;
  /// The item of `id`; NotFound when the backend has none.
  virtual Result<TrackerNode, TrackerError> read(std::string_view id) const = 0;
  /// The open items, in the backend's own order.
  virtual Result<std::vector<Candidate>, TrackerError> list_open() const = 0;
  /// The items closed within the last `days` days (the cutoff: now minus days × 86,400 s).
  virtual Result<std::vector<Candidate>, TrackerError> list_closed_since(std::uint32_t days) const = 0;
  /// The item's node fields the backend does not hold, as an object to merge into
  /// its snapshot row: by default the sidecar store under the working directory's
  /// state root ("." when the working directory cannot be read).
  virtual Result<Json, TrackerError> sidecar(std::string_view id) const;
  /// Closes the item in the tracker.
  virtual Result<void, TrackerError> close(std::string_view id) const = 0;
};

/// The cutoff of `list_closed_since`: `days` × 86,400 seconds before `now`;
/// nothing when that instant lies before the earliest the clock holds.
std::optional<std::chrono::system_clock::time_point> closed_cutoff(std::chrono::system_clock::time_point now,
                                                                   std::uint32_t days);

/// The working directory, or nothing when it cannot be read.
std::optional<std::filesystem::path> working_dir();

namespace sidecar {

/// "sidecar" under the state root of `dir`, or "./sidecar" when `dir` has none.
std::filesystem::path root(const std::filesystem::path& dir);

/// The sidecar of `id` under `root` (the file of its encoded id plus ".json"): its
/// members but "id", in file order. A file that is missing (or whose metadata
/// cannot be read), or holds JSON other than an object, is an empty sidecar; one
/// that cannot be read or is not JSON fails with "sidecar unreadable for {id}: {error}".
Result<Json, TrackerError> load(const std::filesystem::path& root, std::string_view id);

}  // namespace sidecar

}  // namespace jiv::tracker
