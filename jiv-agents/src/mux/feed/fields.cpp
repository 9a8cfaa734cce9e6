#include "mux/feed/fields.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "base/text/lower.h"

namespace jiv::feed_overlay {

namespace {

struct Fields {
  search_query::Row row;
  void push(const std::string& key, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    std::string v = key == "ts" ? *value : text::unicode_lower(*value);
    auto& list = row[key];
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
  }
};

std::optional<std::string> text_at(const nlohmann::ordered_json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool names_pull(const std::optional<std::string>& url) { return url && url->find("/pull/") != std::string::npos; }

// The digits right after the first "/pull/"; empty when none follow.
std::optional<std::string> pull_number(const std::optional<std::string>& url) {
  if (!names_pull(url)) return std::nullopt;
  const std::size_t from = url->find("/pull/") + 6;
  std::size_t to = from;
  while (to < url->size() && std::isdigit(static_cast<unsigned char>((*url)[to]))) ++to;
  return url->substr(from, to - from);
}

// The last non-empty "/"-separated piece of a directory.
std::optional<std::string> last_component(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  std::string_view s(*cwd);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  const auto slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// The first word after "epic ".
std::optional<std::string> epic_of(const std::optional<std::string>& owner) {
  if (!owner || !owner->starts_with("epic ")) return std::nullopt;
  std::string_view rest = std::string_view(*owner).substr(5);
  const auto start = rest.find_first_not_of(" \t\n\r\f\v");
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  return std::string(rest.substr(0, rest.find_first_of(" \t\n\r\f\v")));
}

// The claim name: the holder, else "lead NAME L...", else the text in the final parentheses.
std::optional<std::string> claim_name(const FeedItem& e) {
  if (e.holder) return e.holder;
  if (!e.owner) return std::nullopt;
  const std::string& o = *e.owner;
  if (o.starts_with("lead ")) {
    const auto at = o.find(" L", 5);
    if (at == std::string::npos) return std::nullopt;
    return o.substr(5, at - 5);
  }
  if (o.ends_with(")")) {
    const auto open = o.rfind('(');
    if (open != std::string::npos) return o.substr(open + 1, o.size() - open - 2);
  }
  return std::nullopt;
}

}  // namespace

EventCtx EventCtx::from_rows(const std::vector<nlohmann::ordered_json>& node_rows,
                             const std::vector<agents_view::RegistryAgent>& registry) {
  EventCtx ctx;
  for (const auto& row : node_rows) {
    if (!row.is_object()) continue;
    const auto id = text_at(row, "id");
    if (!id) continue;
    const auto done = text_at(row, "completed_at");
    ctx.nodes[*id] = NodeCtx{text_at(row, "project"), text_at(row, "parent"), !done || done->empty()};
  }
  ctx.sessions = search_sessions::SessionDirectory::from_registry(registry);
  return ctx;
}

search_query::Row event_fields(const FeedItem& e, const EventCtx& ctx) {
  Fields f;
  const NodeCtx* node = nullptr;
  if (e.node)
    if (const auto it = ctx.nodes.find(*e.node); it != ctx.nodes.end()) node = &it->second;
  const search_sessions::SessionEntry* session = e.session_id ? ctx.sessions.find(*e.session_id) : nullptr;
  f.push("id", e.node);
  f.push("kind", e.kind);
  f.push("session", e.session_id);
  if (session) {
    for (const auto& id : session->ids) f.push("session", id);
    f.push("agent", session->name);
    f.push("harness", session->harness);
    f.push("model", session->model);
  }
  f.push("spawner", e.parent);
  f.push("agent", e.name);
  f.push("actor", e.actor);
  f.push("harness", e.harness);
  f.push("model", e.model);
  f.push("effort", e.effort);
  f.push("phase", e.phase);
  f.push("pr", pull_number(e.url));
  auto project = last_component(e.cwd);
  if (!project && node) project = node->project;
  f.push("project", project);
  f.push("epic", epic_of(e.owner));
  if (node) f.push("epic", node->parent);
  const auto claim = claim_name(e);
  f.push("lead", e.lead ? e.lead : claim);
  f.push("agent", claim);
  f.push("ts", e.ts);
  for (const auto& area : search_query::areas_for_kind(e.kind)) f.push("area", area);
  f.push("area", e.area);
  if (node && node->open) f.push("is", std::string("open"));
  if (session && !session->ended) f.push("is", std::string("live"));
  if (e.node) f.push("has", std::string("node"));
  if (e.session_id) f.push("has", std::string("session"));
  if (names_pull(e.url)) f.push("has", std::string("pr"));
  if (e.reason) f.push("has", std::string("reason"));
  f.push("title", e.title);
  f.push("details", e.reason);
  f.push("details", e.detail);
  f.push("text", e.title);
  f.push("text", e.node);
  f.push("text", e.name);
  return std::move(f.row);
}

void filter_page(std::vector<FeedItem>& items, const EventCtx& ctx, const search_query::Parsed& query) {
  std::erase_if(items, [&](const FeedItem& e) { return !query.keeps(event_fields(e, ctx)); });
}

}  // namespace jiv::feed_overlay
