/*
 * Turns one advance step's outcome into a checked record, prints it as text lines or a JSON
 * receipt, and writes advance events to journals. The record comes from a factory that admits
 * three decision and event pairs; callers then fill in further public fields before rendering.
 * Emitting is separate from the record: it resolves a destination, writes there, then writes the
 * same event to a mirror journal if that is a different path. Both writes go through one helper
 * that hands back error text, so a journal failure ends as a warning on stderr and not as a
 * failure of the step.
 */
#include "backlog/advance_base/result.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "base/text/text.h"
#include "config/agents_config/agents_config.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"

namespace jiv::backlog::advance {

namespace {

bool valid_pair(std::string_view d, std::string_view e) {
  return (d == "skipped" && e == "advance_skipped") || (d == "dispatched" && e == "advance_dispatched") ||
         (d == "failed" && e == "advance_failed");
}

std::optional<fs::path> cwd() {
  std::error_code ec;
  auto p = fs::current_path(ec);
  if (ec) return std::nullopt;
  return p;
}

// Returns the error text on failure and nothing on success, so a caller tests for a value to find
// the failure. Missing parent directories are created first; a bare file name has no parent and
// skips that step.
std::optional<std::string> write_one(const fs::path& path, std::string_view type, const Json& data) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // The journal's directory is this user's alone.
    if (!private_mode::create_private_directories(path.parent_path(), ec) && ec)
      return "mkdir " + path.string() + ": " + ec.message();
  }
  events::EventEmitter emitter(path, "backlog");
  auto r = emitter.emit_fields(type, data);
  if (!r) return r.error().message();
  return std::nullopt;
}

}  // namespace

AdvanceResult AdvanceResult::make(std::string decision, std::string event, std::optional<std::string> reason,
                                  std::optional<std::string> node_id) {
  // The check runs before the moves below because the message still needs both strings.
  if (!valid_pair(decision, event)) {
    std::fprintf(stderr, "invalid AdvanceResult (decision, event): (%s, %s)\n", text::debug_quoted(decision).c_str(),
                 text::debug_quoted(event).c_str());
    std::abort();
  }
  AdvanceResult r;
  r.decision = std::move(decision);
  r.event = std::move(event);
  r.reason = std::move(reason);
  r.node_id = std::move(node_id);
  return r;
}

std::vector<std::string> AdvanceResult::render() const {
  std::string first = decision;
  // Absent parts leave no gap: a dispatched record with node ab-1 and short id f00d12 but no
  // reason gives "dispatched ab-1 short_id=f00d12".
  if (node_id) first += " " + *node_id;
  if (reason) first += " reason=" + *reason;
  if (short_id) first += " short_id=" + *short_id;
  std::vector<std::string> out{first};
  for (const auto& n : notes) out.push_back("advance: " + n);
  return out;
}

Json AdvanceResult::json_receipt() const {
  // An absent optional becomes JSON null, so the receipt has the same six keys for every outcome.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json notes_json = Json::array();
  for (const auto& n : notes) notes_json.push_back(n);
  return Json{{"decision", decision}, {"event", event},        {"reason", opt(reason)},
              {"node_id", opt(node_id)}, {"short_id", opt(short_id)}, {"notes", std::move(notes_json)}};
}

std::optional<fs::path> advance_events_path(const std::optional<fs::path>& root) {
  // The variable wins even over a root the caller passed in.
  if (auto p = env::nonempty("JIV_EVENTS_PATH")) return fs::path(*p);
  if (root) return *root / ".jiv" / "events.jsonl";
  auto here = cwd();
  if (!here) return std::nullopt;
  auto space = paths::space_dir_opt(*here);
  if (!space) return std::nullopt;
  return *space / "events.jsonl";
}

void advance_emit(std::string_view type, const Json& data, const std::optional<fs::path>& path) {
  // Here an explicit path wins over JIV_EVENTS_PATH, which then serves as the mirror further down.
  std::optional<fs::path> dest = path ? path : advance_events_path(std::nullopt);
  std::string type_text(type);
  if (!dest) {
    std::fprintf(stderr, "advance: WARNING: event emit failed (%s): no events path\n", type_text.c_str());
    return;
  }
  // The journal gets an object in every case; a bare "plain" is stored as {"data":"plain"}.
  Json object = data.is_object() ? data : Json{{"data", data}};
  // A failed write here does not return, so the mirror still gets its copy.
  if (auto err = write_one(*dest, type, object))
    std::fprintf(stderr, "advance: WARNING: event emit failed (%s): %s\n", type_text.c_str(), err->c_str());
  std::optional<fs::path> mirror;
  if (auto p = env::nonempty("JIV_EVENTS_PATH")) {
    mirror = fs::path(*p);
  } else if (auto here = cwd()) {
    if (auto state = agents_config::state_dir(*here)) mirror = *state / "events.jsonl";
  }
  // Without this comparison, an event sent to the default place under JIV_EVENTS_PATH would be
  // written twice to one file. Normalizing makes spellings such as a/./b and a/b count as equal.
  if (!mirror || mirror->lexically_normal() == dest->lexically_normal()) return;
  if (auto err = write_one(*mirror, type, object))
    std::fprintf(stderr, "advance: WARNING: event mirror emit failed (%s): %s\n", type_text.c_str(), err->c_str());
}

std::string first_chars(std::string_view text, std::size_t n) { return std::string(text::first_code_points(text, n)); }

}  // namespace jiv::backlog::advance
