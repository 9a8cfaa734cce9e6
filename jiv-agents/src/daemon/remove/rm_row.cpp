#include "daemon/remove/rm_row.h"

#include "base/text/text.h"
#include "daemon/context/registry_access.h"
#include "os/env/env.h"

namespace jiv::daemon {

RemovalIdentity RemovalIdentity::of(const state::RegistryEntry& row) {
  return RemovalIdentity{row.name, row.short_id, row.harness_session_id, row.created_at};
}

size_t remove_by_identity(std::vector<state::RegistryEntry>& rows, const RemovalIdentity& id) {
  RowIdentity match{id.short_id, id.created_at, std::nullopt, id.name, id.harness_session_id};
  // Several rows of one identity mean the registry is damaged: dropping them all
  // would lose agents nobody asked to remove, so the transaction changes nothing.
  size_t matched = 0, at = 0;
  for (size_t i = 0; i < rows.size(); ++i)
    if (row_identity_matches(rows[i], match)) {
      ++matched;
      at = i;
    }
  if (matched == 1) rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(at));
  return matched;
}

namespace {

std::optional<std::string> nonblank_text(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (text::trim(s).empty()) return std::nullopt;
  return s;
}

std::string actor_from_env() {
  // The first of these that is set decides, even when it is blank.
  for (const char* var : {"JIV_HARNESS_SESSION_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID"}) {
    auto v = env::var(var);
    if (!v) continue;
    if (text::trim(*v).empty()) return "operator";
    return "session:" + *v;
  }
  return "operator";
}

}  // namespace

RemovalAuditContext RemovalAuditContext::from_request(const protocol::Request& req, const state::RegistryEntry& row) {
  const Json empty = Json::object();
  const Json& p = req.params.is_object() ? req.params : empty;
  RemovalAuditContext a;
  a.actor = nonblank_text(p, "audit_actor").value_or(actor_from_env());
  a.reason = nonblank_text(p, "audit_reason").value_or("operator-requested");
  a.request_id = nonblank_text(p, "audit_request_id").value_or("agent-rm:" + row.name + ":" + row.created_at);
  if (auto it = p.find("audit_worktree_touched"); it != p.end() && it->is_boolean())
    a.worktree_touched = it->get<bool>();
  if (auto it = p.find("audit_reclaimed_bytes"); it != p.end() && it->is_number_unsigned())
    a.reclaimed_bytes = it->get<uint64_t>();
  else if (it != p.end() && it->is_number_integer() && it->get<int64_t>() >= 0)
    a.reclaimed_bytes = static_cast<uint64_t>(it->get<int64_t>());
  return a;
}

}  // namespace jiv::daemon
