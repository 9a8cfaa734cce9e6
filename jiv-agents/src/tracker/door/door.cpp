/*
 * Turns a JSON request into a JSON answer by choosing a tracker backend and calling it. A request
 * passes fixed steps: its id is checked for a colon, the backend name is resolved and built, and
 * then the operation word picks a branch. A failure at any of these steps comes back as an
 * ordinary answer object, so callers tell success from failure by its keys. The tracker is built
 * anew for each request that gets that far and is dropped when the answer is ready.
 */
#include "tracker/door/door.h"

#include "base/text/text.h"
#include "graph/model/settings.h"
#include "tracker/github/github_tracker.h"
#include "tracker/graph/graph_tracker.h"
#include "tracker/linear/linear_tracker.h"
#include "tracker/snapshot/snapshot.h"

namespace jiv::tracker {

namespace {

// A member of another JSON type counts as absent: {"id":5} yields nullopt, so a close carrying it
// is answered "close needs an id".
std::optional<std::string> text_member(const Json& request, const char* key) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string backend_name(const std::optional<std::string>& explicit_name) {
  // Asks whether a name was given, not whether it has text: "" goes on to backend() and is refused
  // there instead of falling back to the setting.
  if (explicit_name) return *explicit_name;
  // The one reading of the setting, shared with every gate on the backend.
  return backlog::settings::tracker_backend();
}

Result<std::unique_ptr<Tracker>, TrackerError> backend(std::string_view name) {
  if (name == "graph") return std::unique_ptr<Tracker>(std::make_unique<GraphTracker>());
  if (name == "github") return std::unique_ptr<Tracker>(GitHubTracker::from_env());
  if (name == "linear") return std::unique_ptr<Tracker>(LinearTracker::from_env());
  return Err(TrackerError::invalid("unknown tracker backend: " + std::string(name) +
                                   ". Available: graph, github, linear"));
}

Json run_door(const Json& given) {
  // A request that is not an object names nothing: it is served as an empty one.
  static const Json kEmpty = Json::object();
  const Json& request = given.is_object() ? given : kEmpty;
  const std::string op = text_member(request, "tracker").value_or("");
  const auto id = text_member(request, "id");
  // Ids become claim keys, which split at ":"; such an id is refused before
  // any backend is built or asked.
  if (id && id->find(':') != std::string::npos)
    return error_value(TrackerError::invalid("id " + text::debug_quoted(*id, text::QuoteReach::NonPrintable) +
                                             " contains ':' - the claim-key partition character"));
  const std::string name = backend_name(text_member(request, "backend"));
  auto built = backend(name);
  if (!built) return error_value(built.error());
  const Tracker& tracker = **built;

  if (op == "read") {
    if (!id) return error_value(TrackerError::invalid("read needs an id"));
    auto node = tracker.read(*id);
    if (!node) return error_value(node.error());
    return Json{{"node", node_json(*node)}};
  }
  if (op == "close") {
    if (!id) return error_value(TrackerError::invalid("close needs an id"));
    auto closed = tracker.close(*id);
    if (!closed) return error_value(closed.error());
    // Echoes the id as sent, not the form the backend worked with.
    return Json{{"closed", *id}};
  }
  if (op == "snapshot") {
    auto stale = request.find("stale_ok");
    // Only the JSON value true allows a stale answer; "true", 1 and null read as false.
    const bool stale_ok = stale != request.end() && *stale == Json(true);
    return snapshot::door_snapshot(tracker, name, stale_ok);
  }
  if (op == "list-open") {
    auto open = tracker.list_open();
    if (!open) return error_value(open.error());
    Json candidates = Json::array();
    for (const auto& c : *open) candidates.push_back(candidate_json(c));
    return Json{{"candidates", std::move(candidates)}};
  }
  return Json{{"error", "unknown tracker op " + op}};
}

}  // namespace jiv::tracker
