/*
 * Moves a team's name record from one scope to another and reports the outcome as JSON. resolve_at
 * checks the request, lets carry_rescope move the record, then asks carry_holder_name to name the
 * new scope if it still has no record. Each of the two takes and drops the store lock by itself,
 * so another writer may get in between. A failure in either becomes the `reason` of an ordinary
 * answer, while a missing or blank new_scope is returned as an error.
 */
#include "teams/names/team_rescope.h"

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "teams/names/store_lock.h"

namespace jiv::team_names {

// Returns false, not an error, when both scopes have the same canonical form, when one is empty,
// or when no record lies at the old scope.
Result<bool, std::string> carry_rescope(const std::filesystem::path& store, const std::string& old_scope,
                                        const std::string& new_scope, const std::string& raw_session, uint32_t level,
                                        std::chrono::milliseconds lock_wait) {
  const std::string from = territory::canonical_scope(old_scope);
  const std::string to = territory::canonical_scope(new_scope);
  if (from == to || from.empty() || to.empty()) return false;
  const std::string session(text::trim(raw_session, text::Blanks::Unicode));
  JIV_ASSIGN_OR_RETURN(auto lock, lock_beside(store, lock_wait));
  JIV_ASSIGN_OR_RETURN(auto doc, read(store));
  auto it = doc.teams.find(from);
  if (it == doc.teams.end()) {
    JIV_TRY(write_store(store, doc));
    return false;
  }
  TeamNameRecord record = it->second;
  // A blank session proves nothing: a record that has a holder moves only for
  // that holder, or anyone could move another lead's team.
  if (record.holder_session && *record.holder_session != session)
    return Err("the name " + display(record.name) + " over " + from + " belongs to another holder (" +
               *record.holder_session + "), not to the session now holding " + to);
  // An unheld record is claimed by the session that moves it; with a blank session it stays
  // unheld.
  if (!record.holder_session && !session.empty()) record.holder_session = session;
  // Level 1 titles use the scope and ignore the theme. If kept, the theme would come back in the
  // title on a later move to level 0 or 2.
  if (level == 1) record.theme.reset();
  record.title = title(level, to, record.theme);
  record.updated_at = time_text::now_rfc3339_like();
  doc.teams.erase(it);
  doc.teams[to] = std::move(record);
  JIV_TRY(write_store(store, doc));
  return true;
}

}  // namespace jiv::team_names

namespace jiv::team_rescope {

using json_text::Json;

namespace {

std::string text_or_empty(const Json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A level that is absent, negative or not an integer reads as 2, so -1 and 1.0 both give 2.
uint32_t level_of(const Json& request) {
  auto it = request.find("level");
  if (it == request.end()) return 2;
  if (it->is_number_unsigned()) return static_cast<uint32_t>(it->get<uint64_t>());
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint32_t>(it->get<int64_t>());
  return 2;
}

Json answer(bool carried, const std::optional<std::string>& name, const std::optional<std::string>& reason) {
  Json out = Json::object();
  out["carried"] = carried;
  out["name"] = name ? Json(*name) : Json(nullptr);
  out["reason"] = reason ? Json(*reason) : Json(nullptr);
  return out;
}

}  // namespace

Result<Json, std::string> resolve(const Json& request) {
  return resolve_at(request, paths::AgentsHome::from_env_opt()->path() / "team_names.json");
}

Result<Json, std::string> resolve_at(const Json& request, const std::filesystem::path& store,
                                     std::chrono::milliseconds lock_wait) {
  const Json empty = Json::object();
  // A request that is not an object counts as an empty one and so fails the new_scope check.
  // `empty` is a named local because `req` may refer to it.
  const Json& req = request.is_object() ? request : empty;
  auto new_scope = req.find("new_scope");
  if (new_scope == req.end() || !new_scope->is_string() ||
      text::trim(new_scope->get<std::string>(), text::Blanks::Unicode).empty())
    return Err(std::string("team-rescope: payload needs a non-empty new_scope"));
  const std::string to = new_scope->get<std::string>();
  const std::string session = text_or_empty(req, "holder_session");
  const uint32_t level = level_of(req);
  auto carried = team_names::carry_rescope(store, text_or_empty(req, "old_scope"), to, session, level, lock_wait);
  if (!carried) return answer(false, std::nullopt, carried.error());
  // After a successful carry the new scope already has a record, so this step normally inserts
  // nothing and `carried` true goes with a null `name`.
  auto named = team_names::carry_holder_name(store, session, level, to, text_or_empty(req, "candidate"), lock_wait);
  if (!named) return answer(false, std::nullopt, named.error());
  return answer(*carried, *named, std::nullopt);
}

}  // namespace jiv::team_rescope
