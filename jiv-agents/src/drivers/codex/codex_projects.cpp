/*
 * Resolves a directory to a Codex project id by building app-server requests as JSON text and
 * reading the replies back. Control runs through ensure_project_for_root_on, which collects the
 * whole listing page by page and then tries three steps in turn: a project that already has the
 * root, the first project with the directory's name, and a new project. Request ids rise by one
 * along the connection, and each reply is awaited before the next request is built. The parsers
 * turn a malformed reply into an error or an empty optional, which ends the search with no id.
 */
#include "drivers/codex/codex_projects.h"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "drivers/codex/codex_inject.h"

namespace jiv::codex_inject {

namespace fs = std::filesystem;

namespace {

Json roots_json(const std::vector<std::string>& roots) {
  Json out = Json::array();
  for (const auto& r : roots) out.push_back(Json{{"path", r}});
  return out;
}

// Skips an entry that has no string "path" instead of failing, so ["plain", {"path":"/a"}] gives
// just "/a".
std::vector<std::string> paths_of(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& e : arr) {
    const Json* p = member_of(e, "path");
    if (p && p->is_string()) out.push_back(p->get<std::string>());
  }
  return out;
}

// Resolves the listed side alone, so the caller must pass a root that is already canonical. A
// listed path that cannot be resolved, for instance because it does not exist here, counts as no
// match.
bool same_root(const std::string& listed, const fs::path& canonical_root) {
  std::error_code ec;
  auto c = fs::canonical(listed, ec);
  return !ec && c == canonical_root;
}

}  // namespace

std::string project_list_request_json(uint64_t id, int64_t limit, const std::optional<std::string>& cursor) {
  Json params = Json::object();
  params["limit"] = limit;
  params["cursor"] = cursor ? Json(*cursor) : Json(nullptr);
  return rpc_request_json(id, "project/list", params);
}

std::string project_read_request_json(uint64_t id, std::string_view project_id) {
  Json params = Json::object();
  params["projectId"] = std::string(project_id);
  return rpc_request_json(id, "project/read", params);
}

std::string project_create_request_json(uint64_t id, std::string_view name, std::string_view root,
                                        std::string_view key) {
  Json params = Json::object();
  params["name"] = std::string(name);
  params["roots"] = roots_json({std::string(root)});
  params["idempotencyKey"] = std::string(key);
  return rpc_request_json(id, "project/create", params);
}

std::string project_update_roots_request_json(uint64_t id, std::string_view project_id,
                                              const std::vector<std::string>& roots) {
  Json params = Json::object();
  params["projectId"] = std::string(project_id);
  params["roots"] = roots_json(roots);
  return rpc_request_json(id, "project/update", params);
}

// Depends on the path alone, so repeated creates for one root carry the same key. The caller
// passes the canonical path, which gives a symbolic link and its target one key.
std::string project_idempotency_key(const fs::path& root) { return "jiv:" + text::utf8_lossy(root.string()); }

// Strict about ids and lenient about the rest: one entry without a non-empty string id refuses the
// whole page, while a missing name or roots member just leaves that field empty.
Result<ProjectPage, std::string> parse_project_page(std::string_view reply) {
  const std::string refused = "rpc-error";
  auto doc = json_text::parse(reply, nullptr);
  if (!doc || member_of(*doc, "error")) return Err(refused);
  const Json* data = member_path(*doc, {"result", "data"});
  if (!data || !data->is_array()) return Err(refused);
  ProjectPage page;
  for (const auto& entry : *data) {
    const Json* id = member_of(entry, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return Err(refused);
    ProjectSummary p;
    p.id = id->get<std::string>();
    if (const Json* n = member_of(entry, "name"); n && n->is_string()) p.name = n->get<std::string>();
    if (const Json* r = member_of(entry, "roots"); r && r->is_array()) p.roots = paths_of(*r);
    page.projects.push_back(std::move(p));
  }
  if (const Json* c = member_path(*doc, {"result", "nextCursor"}); c && !c->is_null()) {
    if (!c->is_string()) return Err(refused);
    // An empty cursor ends the listing just as a null or absent one does, because next_cursor
    // stays unset.
    if (!c->get_ref<const std::string&>().empty()) page.next_cursor = c->get<std::string>();
  }
  return page;
}

// Nothing and an empty list mean different things to the caller: on nothing it falls back to the
// listing's roots, while an empty array is taken as the project's real state.
std::optional<std::vector<std::string>> parse_project_roots(std::string_view reply) {
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return std::nullopt;
  const Json* roots = member_path(*doc, {"result", "project", "roots"});
  if (!roots || !roots->is_array()) return std::nullopt;
  return paths_of(*roots);
}

// Also reads the project/update reply, which carries the id at the same place.
std::optional<std::string> parse_created_project_id(std::string_view reply) {
  auto doc = json_text::parse(reply, nullptr);
  if (!doc) return std::nullopt;
  const Json* id = member_path(*doc, {"result", "project", "id"});
  if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> ensure_project_for_root_on(const fs::path& socket, const fs::path& root) {
  std::error_code ec;
  // Resolved before connecting, so a root that does not exist costs no connection. Later
  // comparisons, the name, the key and the stored root all use this form.
  const fs::path canon = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  auto conn = connect_app_server(socket);
  if (!conn) return std::nullopt;
  uint64_t next = 2;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  std::vector<ProjectSummary> projects;
  bool complete = false;
  // A listing that never ends, or loops on a cursor, resolves nothing.
  for (int pages = 0; pages < 64; ++pages) {
    auto reply = round_trip(*conn, project_list_request_json(next, 100, cursor), next);
    if (!reply) return std::nullopt;
    auto page = parse_project_page(*reply);
    if (!page) return std::nullopt;
    for (auto& p : page->projects) projects.push_back(std::move(p));
    ++next;
    if (!page->next_cursor) {
      complete = true;
      break;
    }
    // A cursor seen before means the listing loops: if pages one and two both return "c", the
    // second insert fails and the search stops.
    if (!seen.insert(*page->next_cursor).second) return std::nullopt;
    cursor = page->next_cursor;
  }
  // Still having a cursor after 64 pages ends without an id. Going on with a partial listing could
  // create a second project for a root that sits on an unread page.
  if (!complete) return std::nullopt;
  // Looks through the roots of the complete listing before any name is compared, so a project
  // holding the root wins even if an earlier one has the matching name.
  for (const auto& p : projects)
    for (const auto& r : p.roots)
      if (same_root(r, canon)) return p.id;
  // The filesystem root has no last component, hence no name to search for or create under.
  if (!canon.has_filename()) return std::nullopt;
  const std::string name = text::utf8_lossy(canon.filename().string());
  // Settles on the first project with this name: each path through the rest of the body returns,
  // so a later namesake is not tried.
  for (const auto& p : projects) {
    if (p.name != name) continue;
    auto read = round_trip(*conn, project_read_request_json(next, p.id), next);
    if (!read) return std::nullopt;
    ++next;
    // The update below sends a full list, existing roots plus the new one, so it starts from the
    // fresh read where that has roots.
    auto roots = parse_project_roots(*read).value_or(p.roots);
    // The read may show the root although the listing did not; then no update is needed.
    for (const auto& r : roots)
      if (same_root(r, canon)) return p.id;
    roots.push_back(canon.string());
    auto updated = round_trip(*conn, project_update_roots_request_json(next, p.id, roots), next);
    if (!updated) return std::nullopt;
    return parse_created_project_id(*updated);
  }
  auto created =
      round_trip(*conn, project_create_request_json(next, name, canon.string(), project_idempotency_key(canon)), next);
  if (!created) return std::nullopt;
  return parse_created_project_id(*created);
}

std::optional<std::string> ensure_project_for_root(const fs::path& root) {
  return ensure_project_for_root_on(codex_app_server_socket_path(), root);
}

}  // namespace jiv::codex_inject
