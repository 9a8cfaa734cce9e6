#include "daemon/rename/rename_handler.h"

#include <nlohmann/json.hpp>

#include "registry/rename/rename.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "teams/names/team_names.h"

namespace jiv::daemon::rename_handler {

namespace {

using protocol::ErrorCode;
using protocol::Response;

const Json* string_param(const protocol::Request& req, const char* key) {
  if (!req.params.is_object()) return nullptr;
  auto it = req.params.find(key);
  return it != req.params.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

Response respond(const paths::AgentsHome& home, const protocol::Request& req) {
  const auto store = home.path() / "team_names.json";
  const auto registry = home.registry_json();
  return respond_with(home, req, [&](const std::string& session, const std::string& new_name, bool apply) {
    return team_names::rename_team(store, registry, session, new_name, apply);
  });
}

Response respond_with(const paths::AgentsHome& home, const protocol::Request& req, const TeamStep& team) {
  const Json* name = string_param(req, "name");
  if (!name || name->get_ref<const std::string&>().empty())
    return Response::err(req.id, ErrorCode::invalid_params,
                         "rename needs a <name> (current label, short id, or full session id)");
  const Json* new_name = string_param(req, "new_name");
  if (!new_name) return Response::err(req.id, ErrorCode::invalid_params, "rename needs --name <new-label>");
  const auto& selector = name->get_ref<const std::string&>();
  const auto& wanted = new_name->get_ref<const std::string&>();
  if (!rename::follows_name_rule(wanted))
    return Response::err(req.id, ErrorCode::invalid_params, std::string(rename::kNameRuleText));

  const auto registry = home.registry_json();
  auto rows = state::load_registry(registry);
  if (!rows) return Response::err(req.id, ErrorCode::internal, rows.error().message());
  auto at = state::resolve_rename_source(rows->agents, selector);
  if (!at) return Response::err(req.id, ErrorCode::internal, at.error().message());
  const std::string before = rows->agents[*at].name;
  const std::optional<std::string> session = rows->agents[*at].harness_session_id;

  // The check writes nothing; a lead's label follows its team in lower case.
  std::optional<team_names::TeamRenamed> follows;
  if (session) {
    auto checked = team(*session, wanted, false);
    if (!checked) return Response::err(req.id, ErrorCode::invalid_params, checked.error());
    follows = *checked;
  }
  const std::string label = follows ? team_names::ascii_lower(wanted) : wanted;
  auto done = rename::rename_agent(registry, selector, label);
  if (!done) return Response::err(req.id, ErrorCode::internal, done.error().message());

  Json role = nullptr;
  if (follows) {
    auto applied = team(*session, wanted, true);
    std::string failure;
    if (!applied)
      failure = applied.error();
    else if (!*applied)
      failure = "the named live team changed before rename";
    if (!failure.empty()) {
      auto back = rename::rename_agent(registry, *session, before);
      return Response::err(req.id, ErrorCode::internal,
                           "team rename failed: " + failure + "; " +
                               (back ? std::string("registry label rolled back")
                                     : "registry rollback failed: " + back.error().message()));
    }
    role = Json{{"from", (*applied)->from}, {"to", (*applied)->to}};
  }
  Json result = Json::object();
  result["renamed"] = true;
  result["old_name"] = done->first;
  result["new_name"] = done->second;
  result["role"] = std::move(role);
  return Response::ok(req.id, std::move(result));
}

Response handle_rename(const Ctx& ctx, const protocol::Request& req) { return respond(ctx.home, req); }

}  // namespace jiv::daemon::rename_handler
