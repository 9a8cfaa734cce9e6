/*
 * Finds a replacement for a route that a session's resume would lose, and stores it in the
 * session's registry row. The resume pins are resolved first; only when they report a lost
 * provider and model is the settings directory searched for a file that still serves both. The
 * search validates each match before it can win, so a recovered path held a usable route when it
 * was read. Persisting is a separate step that takes the recovered route and fills gaps without
 * replacing values.
 */
#include "routing/route_slot/route_recovery.h"

#include <algorithm>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/claude/claude_adopt.h"
#include "drivers/claude/claude_drive.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/update.h"

namespace jiv::route_recovery {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

// 1 MiB (1,048,576 bytes), the cap handed to each settings file read.
constexpr std::size_t kSettingsFileCap = 1u << 20;

std::optional<std::string> env_text(const Json& env, const char* key) {
  auto it = env.find(key);
  if (it == env.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Empty text counts as unset. The result says whether the field was written, which feeds the
// changed flag in `persist`.
bool fill(std::optional<std::string>& field, const std::string& value) {
  if (field && !field->empty()) return false;
  field = value;
  return true;
}

}  // namespace

Result<void, std::string> validate_route_settings(const fs::path& path) {
  auto text = safe_read::read_regular(path, kSettingsFileCap);
  if (!text) return Err("route settings file " + path.string() + " is unreadable: " + text.error().reason);
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Err("route settings file " + path.string() + " is malformed: " + error);
  auto env = doc->is_object() ? doc->find("env") : doc->end();
  // The object test is repeated first so that `env` is dereferenced only after a successful
  // `find`.
  if (!doc->is_object() || env == doc->end() || !env->is_object())
    return Err("route settings file " + path.string() + " has no env mapping");
  // One non-empty text beside the provider is enough. A number or an empty text does not count.
  for (auto it = env->begin(); it != env->end(); ++it)
    if (it.key() != "JIV_ROUTE_PROVIDER" && it->is_string() && !it->get<std::string>().empty()) return {};
  return Err("route settings file " + path.string() + " carries only the scrub floor; the route it recorded is gone");
}

std::optional<fs::path> route_file_for(const std::string& provider, const std::string& model) {
  std::error_code ec;
  std::optional<std::pair<fs::file_time_type, fs::path>> best;
  // A directory that cannot be opened sets `ec` and the loop never starts, giving no file. An
  // error part way ends the loop and keeps the best match so far.
  for (fs::directory_iterator it(claude_adopt::route_settings_dir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    auto text = safe_read::read_regular(path, kSettingsFileCap);
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto env = doc->find("env");
    if (env == doc->end() || !env->is_object()) continue;
    if (env_text(*env, "ANTHROPIC_MODEL") != model || env_text(*env, "JIV_ROUTE_PROVIDER") != provider) continue;
    // A sandbox's route belongs to that sandbox; a recovery never borrows it.
    if (doc->contains("sandbox")) continue;
    if (!validate_route_settings(path)) continue;
    std::error_code tec;
    auto when = fs::last_write_time(path, tec);
    // A file whose time cannot be read is dated to the system clock's epoch, so it stays eligible
    // but loses to any later one.
    if (tec) when = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    // On equal times the greater path wins, so the choice does not depend on directory order.
    if (!best || when > best->first || (when == best->first && path > best->second)) best.emplace(when, path);
  }
  if (!best) return std::nullopt;
  return best->second;
}

Outcome recover(const std::optional<resume_pin::RowPins>& pins, const std::string& session_id,
                const fs::path& projects_dir) {
  auto transcript = claude_drive::find_transcript_in(projects_dir, session_id);
  auto outcome = resume_pin::resolve(pins, transcript, false, session_id, [](std::string_view model) {
    return claude_adopt::provider_from_route_settings(model);
  });
  // Pins that resolve leave nothing to recover. The "no model" case below is told apart by the
  // refusal's opening words, so rewording it in the resolver would turn `Nothing` into `Refusal`.
  auto* refused = std::get_if<resume_pin::Unpinned>(&outcome);
  if (!refused) return Nothing{};
  if (refused->lost_route) {
    const auto& lost = *refused->lost_route;
    if (auto file = route_file_for(lost.provider, lost.model))
      return Recovered{lost.provider, lost.model, text::utf8_lossy(file->string())};
    return Refusal{refused->refusal};
  }
  // Without a model (no row, no transcript, no model in it) there is no route to look for.
  if (refused->refusal.rfind("session " + session_id + " records no model", 0) == 0) return Nothing{};
  return Refusal{refused->refusal};
}

Result<bool, state::StateError> persist(const fs::path& registry, const std::string& session_id,
                                        const Recovered& route) {
  return state::update_registry(registry, [&](state::Registry& reg) {
    for (auto& row : reg.agents) {
      const bool match = row.harness_session_id == session_id || row.claude_session_uuid == session_id ||
                         row.related_session_id == session_id;
      if (!match) continue;
      bool changed = fill(row.route_settings_path, route.route_settings_path);
      // `fill` stands left of `||` so that it runs even when an earlier field has changed; the
      // other order would skip it.
      changed = fill(row.provider, route.provider) || changed;
      changed = fill(row.requested_model, route.requested_model) || changed;
      changed = fill(row.launch_account, "default") || changed;
      // Returning here means only the first matching row is updated.
      return changed;
    }
    return false;
  });
}

}  // namespace jiv::route_recovery
