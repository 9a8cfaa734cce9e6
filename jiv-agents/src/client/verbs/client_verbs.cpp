#include "client/verbs/client_verbs.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/claude/claude_adopt.h"
#include "client/verbs/py_text.h"
#include "registry/identity/resolve_tier.h"
#include "claims/store/holder_identity.h"
#include "registry/identity/identity.h"
#include "registry/row/adopt_carry.h"
#include "registry/row/registry_doc.h"
#include "registry/state/spawn_edge.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::client_verbs {

namespace {

std::string text_member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string text_or(const Json& row, const char* key, const char* fallback) {
  std::string v = text_member(row, key);
  return v.empty() ? fallback : v;
}

std::string describe(const Json& row) {
  auto h = row.find("harness");
  auto p = row.find("provider");
  const std::string harness = h != row.end() && h->is_string()   ? h->get<std::string>()
                              : p != row.end() && p->is_string() ? p->get<std::string>()
                                                                 : "?";
  auto n = row.find("name");
  return fmt::format("{} (session_id={}, short={}, {})", n != row.end() && n->is_string() ? n->get<std::string>() : "?",
                     text_or(row, "harness_session_id", "-"), text_or(row, "short_id", "-"), harness);
}

bool session_shaped(std::string_view token) { return resolve_tier::is_session_shaped(token); }

bool is_name_of(const Json& row, std::string_view token) {
  auto it = row.find("name");
  return it != row.end() && it->is_string() && it->get_ref<const std::string&>() == token;
}

}  // namespace

FindResult one_or_ambiguous(const std::vector<const Json*>& candidates, std::string_view token) {
  std::vector<const Json*> distinct;
  for (const Json* c : candidates)
    if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) distinct.push_back(c);
  if (distinct.size() == 1) return *distinct.front();
  std::string list;
  for (const Json* c : distinct) list += (list.empty() ? "" : ", ") + describe(*c);
  return Ambiguous{fmt::format("token {} is ambiguous across {} agents: {}. Disambiguate with the name or full session id.",
                               py_repr_str(token), distinct.size(), list)};
}

FindResult find_agent_entry(const std::vector<Json>& rows, std::string_view identifier) {
  const std::string id(text::trim(identifier, text::Blanks::Unicode));
  if (id.empty()) return NotFound{};
  std::vector<const Json*> strongest;
  for (const auto& row : rows)
    if (resolve_tier::entry_session_tier(row, id) == std::optional<unsigned>(0u)) strongest.push_back(&row);
  if (!strongest.empty()) return one_or_ambiguous(strongest, id);
  // Names and short ids are exact: a reap or an adoption must not land on an agent whose
  // name merely differs in case. A name and another row's handle are ambiguous together.
  std::vector<const Json*> candidates;
  for (const char* key : {"name", "short_id"})
    for (const auto& row : rows) {
      auto it = row.find(key);
      if (it != row.end() && it->is_string() && it->get_ref<const std::string&>() == id) candidates.push_back(&row);
    }
  for (unsigned tier : {1u, 2u})
    for (const auto& row : rows)
      if (resolve_tier::entry_session_tier(row, id) == std::optional<unsigned>(tier)) candidates.push_back(&row);
  if (candidates.empty()) return NotFound{id};
  return one_or_ambiguous(candidates, id);
}

std::string ResolveError::message() const {
  if (kind == Kind::Ambiguous) return text;
  if (text.empty()) return fmt::format("empty agent token; {}", kAcceptedForms);
  return fmt::format("no agent matching {}; {}", py_repr_str(text), kAcceptedForms);
}

std::string ResolveError::debug() const {
  return std::string(kind == Kind::NotFound ? "NotFound" : "Ambiguous") + "(" + text + ")";
}

Result<Json, ResolveError> resolve_entry_with_heal_scoped(const std::vector<Json>& rows, std::string_view token,
                                                          const std::filesystem::path& registry, bool cross_project,
                                                          const std::optional<std::filesystem::path>& child_cwd,
                                                          const Healer& heal) {
  using K = ResolveError::Kind;
  const std::string id(text::trim(token, text::Blanks::Unicode));
  auto found = find_agent_entry(rows, id);
  if (auto* amb = std::get_if<Ambiguous>(&found)) return Err(ResolveError{K::Ambiguous, amb->message});
  if (auto* none = std::get_if<NotFound>(&found)) {
    if (!session_shaped(id)) return Err(ResolveError{K::NotFound, none->token});
    auto healed = heal(id, registry, cross_project, child_cwd);
    if (!healed) return Err(ResolveError{K::Ambiguous, healed.error()});
    if (!*healed) return Err(ResolveError{K::NotFound, none->token});
    return std::move(**healed);
  }
  Json& row = std::get<Json>(found);
  if (resolve_tier::entry_session_tier(row, id) == std::optional<unsigned>(0u) || !session_shaped(id)) return row;
  // A weak match (a name, a handle) of a session-shaped token may mean a session the
  // harness stores know better than the registry does.
  auto healed = heal(id, registry, cross_project, child_cwd);
  if (!healed) return Err(ResolveError{K::Ambiguous, healed.error()});
  // The stores were asked and no session answers to the token: an agent's own name
  // is then all it can mean ("reviewer" is shaped like a handle, and is a name).
  if (!*healed && is_name_of(row, id)) return row;
  if (!*healed)
    return Err(ResolveError{
        K::Ambiguous,
        fmt::format("cannot safely resolve token {} because the harness stores could not be checked. Use the full "
                    "session id.",
                    py_repr_str(id))});
  return std::move(**healed);
}

Result<Json, ResolveError> resolve_entry_with_heal(const std::vector<Json>& rows, std::string_view token,
                                                   const std::filesystem::path& registry, const Healer& heal) {
  return resolve_entry_with_heal_scoped(rows, token, registry, false, std::nullopt, heal);
}

Result<void, NameRefusal> validate_lifecycle_name(std::string_view name) {
  if (name.empty()) return Err(NameRefusal{2, "agent name must not be empty"});
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return Err(NameRefusal{2, "agent name must not contain path separators or '..': " +
                                  py_repr_str(name)});
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); i += text::decode_lenient(name, i).len) ++chars;
  if (chars > 128) return Err(NameRefusal{2, fmt::format("name must be <=128 chars (got {})", chars)});
  return {};
}

state::RegistryEntry mint_synthesized_entry(const manifest_lookup::ManifestIdentity& m, const std::string& now) {
  std::string session = m.transcript_key();
  std::string harness = !m.harness.empty() ? m.harness
                        : m.harness_session_id.empty() && m.claude_session_id.empty() && !m.codex_thread_id.empty()
                            ? "codex"
                            : "claude";
  auto row = state::RegistryEntry::make(session.empty() ? std::nullopt : std::optional<std::string>(session),
                                        spawn_lineage::ambient_lineage());
  row.harness = harness;
  row.short_id = identity::canonical_handle(session);
  row.name = claude_adopt::synthesized_entry_name(session, row.short_id);
  if (!m.owner_cwd.empty()) {
    row.cwd = m.owner_cwd;
  } else {
    std::error_code ec;
    row.cwd = std::filesystem::current_path(ec).string();
  }
  row.created_at = now;
  row.last_message_at = now;
  // A session found after the fact is not running under the supervisor: it waits to be resumed.
  row.status = state::AgentStatus::Idle;
  row.origin = claims::adopter_is_operator() ? "operator" : "adopted";
  return row;
}

state::RegistryEntry upsert_synthesized_row(state::Registry& registry, state::RegistryEntry row) {
  if (row.harness_session_id && !row.harness_session_id->empty()) {
    for (auto& old : registry.agents) {
      if (old.harness_session_id != row.harness_session_id) continue;
      row.name = old.name;
      row.created_at = old.created_at;
      row.status = old.status;
      row.pid = old.pid;
      row.pid_start_time = old.pid_start_time;
      row.log_path = old.log_path;
      row.host_mode = old.host_mode;
      row.mux = old.mux;
      row.exited_at = old.exited_at;
      row.predecessor_session_ids = old.predecessor_session_ids;
      row.forked_from_session_id = old.forked_from_session_id;
      if (!row.node) row.node = old.node;
      adopt_carry::carry_adopted_team(row, old);
      old = row;
      return row;
    }
  }
  registry.agents.push_back(row);
  return row;
}

bool is_interactive_thread_row(const Json& row) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("host_mode") != "interactive") return false;
  if (auto short_id = text("short_id"); short_id && !short_id->empty()) return false;
  auto mux = row.find("mux");
  return mux == row.end() || mux->is_null();
}

}  // namespace jiv::client_verbs
