#include "tracker/core/tracker.h"

#include <system_error>

#include "claims/store/claim_record.h"
#include "config/agents_config/agents_config.h"
#include "os/safe_read/safe_read.h"

namespace jiv::tracker {

namespace fs = std::filesystem;

namespace {

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::string_view state_text(State state) { return state == State::closed ? "closed" : "open"; }

Json node_json(const TrackerNode& node) {
  Json out = Json::object();
  out["id"] = node.id;
  out["title"] = text_or_null(node.title);
  out["state"] = state_text(node.state);
  out["parent"] = text_or_null(node.parent);
  out["blocked_by"] = Json::array();
  for (const auto& id : node.blocked_by) out["blocked_by"].push_back(id);
  out["details"] = text_or_null(node.details);
  out["url"] = text_or_null(node.url);
  out["size"] = text_or_null(node.size);
  return out;
}

Json candidate_json(const Candidate& candidate) {
  Json out = node_json(candidate.node);
  out["priority"] = candidate.priority;
  // A double value, so that a whole rank still reads as a float (3.0).
  out["rank"] = candidate.rank ? Json(*candidate.rank) : Json(nullptr);
  out["created_at"] = text_or_null(candidate.created_at);
  out["closed_at"] = text_or_null(candidate.closed_at);
  return out;
}

Json error_value(const TrackerError& error) {
  // A door's caller only needs to know the item is absent; it already holds the id.
  if (error.kind == TrackerError::Kind::NotFound) return Json{{"not_found", true}};
  return Json{{"error", error.text}};
}

Result<Json, TrackerError> Tracker::sidecar(std::string_view id) const {
  return sidecar::load(sidecar::root(working_dir().value_or(fs::path("."))), id);
}

std::optional<std::chrono::system_clock::time_point> closed_cutoff(std::chrono::system_clock::time_point now,
                                                                   std::uint32_t days) {
  using Clock = std::chrono::system_clock;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // Counted in seconds, which cannot overflow for any number of days, before
  // the clock's own (nanosecond) range is met.
  const std::int64_t span = std::int64_t{days} * 86'400;
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  const std::int64_t earliest_s = duration_cast<seconds>(Clock::time_point::min().time_since_epoch()).count() + 1;
  if (now_s - span <= earliest_s) return std::nullopt;
  // Built from the cutoff's own seconds: the span itself, in nanoseconds, may
  // not fit even where the cutoff does.
  return Clock::time_point(seconds(now_s - span)) + (now.time_since_epoch() - seconds(now_s));
}

std::optional<fs::path> working_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

namespace sidecar {

fs::path root(const fs::path& dir) {
  if (auto state = agents_config::state_dir(dir)) return *state / "sidecar";
  return fs::path(".") / "sidecar";
}

Result<Json, TrackerError> load(const fs::path& root, std::string_view id) {
  const fs::path file = root / (claims::encode_key(id) + ".json");
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (ec || st.type() == fs::file_type::not_found) return Json::object();
  auto unreadable = [&](const std::string& why) {
    return TrackerError::backend("sidecar unreadable for " + std::string(id) + ": " + why);
  };
  auto text = safe_read::read_regular(file, safe_read::kStateDocCap);
  if (!text) return Err(unreadable(text.error().reason));
  std::string parse_error;
  auto value = json_text::parse(*text, &parse_error);
  if (!value) return Err(unreadable(parse_error));
  Json out = Json::object();
  if (!value->is_object()) return out;
  for (auto& member : value->items()) {
    // The file is named by the id already; an "id" inside could only contradict it.
    if (member.key() == "id") continue;
    json_text::members(out).emplace_back(member.key(), std::move(member.value()));
  }
  return out;
}

}  // namespace sidecar

}  // namespace jiv::tracker
