#include "tracker/snapshot/snapshot.h"

#include <unistd.h>

#include <array>
#include <set>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "graph/store/graph_store.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"

namespace jiv::tracker::snapshot {

namespace fs = std::filesystem;

namespace {

// Fields the tracker's own records carry: a sidecar may not overwrite them, or
// a file beside the tracker could contradict what the tracker says.
constexpr std::array<std::string_view, 13> kTrackerFields = {
    "title",      "state",     "status",   "parent", "details", "blocked_by", "created_at",
    "closed_at",  "priority",  "size",     "rank",   "slug",    "url",
};

// Stands in "completed_at" where the tracker gives no closing time; not a stamp.
constexpr const char* kNoClosingTime = "closed";

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::string open_status(const Json& sidecar) {
  auto pr = json_text::i64_member(sidecar, "pr_number");
  if (pr && *pr != 0) return "in_review";
  auto plan = json_text::str_member(sidecar, "plan_path");
  if (plan && !plan->empty()) return "ready";
  return "idea";
}

// The row of a listed item; a closed row carries "completed_at" after "status".
Json item_row(const Candidate& c, const std::string& status, bool closed) {
  const TrackerNode& n = c.node;
  Json row = Json::object();
  auto& m = json_text::members(row);
  m.emplace_back("id", n.id);
  m.emplace_back("slug", n.title ? graph_store::derive_base_slug(*n.title) : std::string());
  m.emplace_back("title", text_or_null(n.title));
  m.emplace_back("state", closed ? "closed" : "open");
  m.emplace_back("status", status);
  if (closed) m.emplace_back("completed_at", c.closed_at ? Json(*c.closed_at) : Json(kNoClosingTime));
  m.emplace_back("priority", c.priority);
  m.emplace_back("rank", c.rank ? Json(*c.rank) : Json(nullptr));
  m.emplace_back("created_at", text_or_null(c.created_at));
  m.emplace_back("parent", text_or_null(n.parent));
  Json blocked = Json::array();
  for (const auto& b : n.blocked_by) blocked.push_back(b);
  m.emplace_back("blocked_by", std::move(blocked));
  m.emplace_back("details", text_or_null(n.details));
  m.emplace_back("url", text_or_null(n.url));
  m.emplace_back("size", text_or_null(n.size));
  return row;
}

Json closed_blocker_row(const std::string& id) {
  return Json{{"id", id}, {"state", "closed"}, {"status", "done"}, {"completed_at", kNoClosingTime}};
}

// Adds the rows of listed items to `entries`; the first sidecar failure stops it.
Result<void, TrackerError> add_items(const Tracker& tracker, const std::vector<Candidate>& items, bool closed,
                                     Json& entries, std::vector<std::string>& warnings) {
  for (const auto& c : items) {
    // An id with ":" cannot stand in the backlog's own references, which split there.
    if (c.node.id.find(':') != std::string::npos) {
      warnings.push_back("skipped id containing ':': " + c.node.id);
      continue;
    }
    JIV_ASSIGN_OR_RETURN(Json sidecar, tracker.sidecar(c.node.id));
    Json row = item_row(c, closed ? "done" : open_status(sidecar), closed);
    merge_sidecar(row, std::move(sidecar), warnings);
    entries.push_back(std::move(row));
  }
  return {};
}

}  // namespace

void merge_sidecar(Json& row, Json sidecar, std::vector<std::string>& warnings) {
  if (!sidecar.is_object()) return;
  for (auto& member : sidecar.items()) {
    const std::string& key = member.key();
    if (key == "id") continue;
    bool tracker_field = false;
    for (auto field : kTrackerFields) tracker_field = tracker_field || key == field;
    if (tracker_field) {
      warnings.push_back("sidecar key " + text::debug_quoted(key, text::QuoteReach::NonPrintable) +
                         " names a tracker field; dropped");
      continue;
    }
    // A key the row already has ("completed_at" of a closed row) keeps its place.
    row[key] = std::move(member.value());
  }
}

Result<Json, TrackerError> build(const Tracker& tracker, std::string_view backend) {
  JIV_ASSIGN_OR_RETURN(auto open, tracker.list_open());
  std::unordered_set<std::string> open_ids;
  for (const auto& c : open) open_ids.insert(c.node.id);
  std::set<std::string> blockers;
  for (const auto& c : open)
    for (const auto& b : c.node.blocked_by)
      if (!open_ids.count(b)) blockers.insert(b);

  // A blocker the tracker cannot read, or that is still open, gives no row: the
  // open item's "blocked_by" still names it.
  Json blocker_rows = Json::array();
  for (const auto& id : blockers) {
    auto node = tracker.read(id);
    if (node && node->state == State::closed) blocker_rows.push_back(closed_blocker_row(id));
  }

  std::vector<std::string> warnings;
  Json entries = Json::array();
  JIV_TRY(add_items(tracker, open, false, entries, warnings));
  for (auto& row : blocker_rows) entries.push_back(std::move(row));
  auto closed = tracker.list_closed_since(kClosedWindowDays);
  if (!closed) {
    warnings.push_back("closed window failed: " + closed.error().message());
  } else {
    JIV_TRY(add_items(tracker, *closed, true, entries, warnings));
  }

  Json out = Json::object();
  auto& m = json_text::members(out);
  m.emplace_back("backend", std::string(backend));
  m.emplace_back("entries", std::move(entries));
  Json errors = Json::array();
  for (auto& w : warnings) errors.push_back(std::move(w));
  m.emplace_back("errors", std::move(errors));
  return out;
}

std::string scope_of(std::string_view backend) {
  const char* variable = backend == "github"   ? "JIV_TRACKER_GITHUB_REPO"
                         : backend == "linear" ? "JIV_TRACKER_LINEAR_TEAM"
                                               : nullptr;
  if (!variable) return {};
  auto value = env::var(variable);
  if (!value || !text::valid_utf8(*value)) return {};
  return *value;
}

std::optional<fs::path> cache_path(std::string_view backend, std::string_view scope) {
  auto cwd = working_dir();
  if (!cwd) return std::nullopt;
  return sidecar::root(*cwd) / ".snapshot" / (std::string(backend) + "-" + claims::encode_key(scope) + ".json");
}

namespace {

// Failures are not reported: the cache only helps a later failing snapshot, and
// the fresh one is answered either way.
void write_cache(const fs::path& file, const Json& snap) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  Json doc = Json::object();
  json_text::members(doc).emplace_back("taken_at", time_text::rfc3339_seconds(time_text::now()));
  json_text::members(doc).emplace_back("snapshot", snap);
  // One temporary per process, so writers of the same cache never share one.
  const fs::path temp = file.parent_path() / (".tmp-snapshot-" + std::to_string(::getpid()));
  (void)atomic_file::write_file_atomic_via(file, temp, json_text::compact_dumps(doc, false), 0644);
}

std::optional<Json> stale_answer(std::string_view backend, const std::string& message) {
  auto file = cache_path(backend, scope_of(backend));
  if (!file) return std::nullopt;
  auto text = safe_read::read_regular(*file, safe_read::kStateDocCap);
  if (!text) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto taken = doc->find("taken_at");
  auto snap = doc->find("snapshot");
  if (taken == doc->end() || !taken->is_string() || snap == doc->end()) return std::nullopt;
  Json out = *snap;
  if (!out.is_object()) return out;
  auto errors = out.find("errors");
  if (errors == out.end()) {
    json_text::members(out).emplace_back("errors", Json::array());
    errors = out.find("errors");
  }
  // A cached "errors" that is not a list is left as it is; "stale_since" still says how old it is.
  if (errors->is_array()) errors->push_back(message);
  out["stale_since"] = *taken;
  return out;
}

}  // namespace

Json door_snapshot(const Tracker& tracker, std::string_view backend, bool stale_ok) {
  auto snap = build(tracker, backend);
  if (snap) {
    if (auto file = cache_path(backend, scope_of(backend))) write_cache(*file, *snap);
    return std::move(*snap);
  }
  const std::string message = snap.error().message();
  if (stale_ok)
    if (auto cached = stale_answer(backend, message)) return std::move(*cached);
  return Json{{"error", message}};
}

}  // namespace jiv::tracker::snapshot
