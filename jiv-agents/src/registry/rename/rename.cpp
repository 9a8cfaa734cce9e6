#include "registry/rename/rename.h"

#include <algorithm>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_doc.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"

#include <nlohmann/json.hpp>

namespace jiv::rename {

namespace {

using state::AgentStatus;
using state::RegistryEntry;
using Rows = std::vector<RegistryEntry>;

// The row as the caller saw it before the transaction; re-found by these four
// fields so a row renamed, re-keyed or replaced meanwhile is never the one renamed.
struct Snapshot {
  std::optional<std::string> harness;
  std::optional<std::string> harness_session_id;
  std::string short_id;
  std::string name;

  bool matches(const RegistryEntry& row) const {
    return row.harness == harness && row.harness_session_id == harness_session_id && row.short_id == short_id &&
           row.name == name;
  }
};

struct Displaced {
  std::string from, to;
  std::optional<std::string> harness_session_id;
};

tl::unexpected<Error> fail(std::string text) { return tl::make_unexpected(Error{std::move(text)}); }

bool is_stale(const RegistryEntry& row) {
  return row.status == AgentStatus::Exited || row.status == AgentStatus::PermanentDead;
}

bool held_by_other(const Rows& rows, size_t self, std::string_view candidate) {
  return !state::rename_displaced_rows(rows, self, candidate).empty();
}

void drop_label(std::vector<std::string>& aliases, std::string_view label) {
  std::erase_if(aliases, [&](const std::string& a) { return a == label; });
}

// The rename step on the rows read inside the transaction. It changes `rows`
// only on success; the caller restores them on a refusal.
Result<std::vector<Displaced>, Error> rename_step(Rows& rows, const Snapshot& snap, std::string_view new_name,
                                                  const std::optional<std::string>& node, const DisplaceRule& rule) {
  auto found = std::find_if(rows.begin(), rows.end(), [&](const RegistryEntry& r) { return snap.matches(r); });
  if (found == rows.end())
    return fail("agent " + text::debug_quoted(snap.name) + " changed before rename; retry with its full session id");
  const size_t self = static_cast<size_t>(found - rows.begin());
  const std::vector<size_t> holders = state::rename_displaced_rows(rows, self, new_name);
  // Every holder is judged before any is changed, so a refusal here leaves no trace.
  for (size_t h : holders)
    if (!is_stale(rows[h]) && !(rule && rule(rows, h)))
      return fail("registry label " + text::debug_quoted(new_name) + " already names another worker");
  std::vector<Displaced> displaced;
  const std::string keep_clear = rows[self].name;
  for (size_t h : holders) {
    std::string before = rows[h].name;
    JIV_TRY(vacate_label(rows, h, new_name, keep_clear));
    if (rows[h].name != before) displaced.push_back({before, rows[h].name, rows[h].harness_session_id});
  }
  RegistryEntry& row = rows[self];
  if (std::find(row.aliases.begin(), row.aliases.end(), row.name) == row.aliases.end()) row.aliases.push_back(row.name);
  row.name = std::string(new_name);
  if (node) row.node = std::string(identity::trim_white_space(*node));
  return displaced;
}

void journal_renames(const std::filesystem::path& registry, const Snapshot& snap, const std::string& new_name,
                     const std::vector<Displaced>& displaced) {
  const auto dir = registry.parent_path();
  if (dir.empty()) return;
  events::EventEmitter emitter(paths::AgentsHome::at(dir).events_jsonl(), "daemon");
  auto emit = [&](const std::string& name, const std::optional<std::string>& sid, const std::string& from) {
    events::Json data = events::Json::object();
    data["name"] = name;
    data["harness_session_id"] = sid ? events::Json(*sid) : events::Json(nullptr);
    data["from"] = from;
    data["to"] = name;
    // The rename is committed; a journal that cannot take the line does not undo it.
    (void)emitter.emit("agent_renamed", data);
  };
  emit(new_name, snap.harness_session_id, snap.name);
  for (const auto& d : displaced) emit(d.to, d.harness_session_id, d.from);
}

}  // namespace

bool follows_name_rule(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '\'') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '\'';
  });
}

Result<void, Error> vacate_label(Rows& rows, size_t index, std::string_view label, std::string_view keep_clear) {
  RegistryEntry& row = rows[index];
  if (row.name != label) {
    drop_label(row.aliases, label);
    return {};
  }
  auto qualifies = [&](const std::string& c) {
    return follows_name_rule(c) && c != label && c != keep_clear && !held_by_other(rows, index, c);
  };
  std::optional<std::string> spare;
  for (const auto& a : row.aliases)
    if (qualifies(a)) {
      spare = a;
      break;
    }
  if (!spare && qualifies(row.short_id)) spare = row.short_id;
  if (!spare)
    return fail("label " + text::debug_quoted(label) + " cannot be vacated: row " + row.short_id +
                " holds no spare name");
  row.name = *spare;
  drop_label(row.aliases, label);
  return {};
}

Result<Renamed, Error> rename_agent_displacing(const std::filesystem::path& registry, std::string_view source,
                                               std::string_view new_name, std::optional<std::string> node,
                                               const DisplaceRule& rule) {
  if (!follows_name_rule(new_name)) return fail(std::string(kNameRuleText));
  if (node && identity::trim_white_space(*node).empty())
    return fail(std::string("registry node must be non-empty when provided"));
  auto doc = registry_store::read(registry);
  if (!doc) return fail(doc.error().message());
  auto decoded = state::decode_registry_value(registry, std::move(*doc));
  if (!decoded) return fail(decoded.error().message());
  const Rows& rows = decoded->registry.agents;
  auto at = state::resolve_rename_source(rows, source);
  if (!at) return fail(at.error().message());
  const RegistryEntry& row = rows[*at];
  const Snapshot snap{row.harness, row.harness_session_id, row.short_id, row.name};
  const std::string wanted(new_name);
  if (row.name == wanted) return Renamed{row.name, wanted};

  auto step = state::update_registry(registry, [&](state::Registry& reg) -> Result<std::vector<Displaced>, Error> {
    // A refused step takes back whatever it changed: the rename and its
    // displacements are committed together or not at all.
    Rows before = reg.agents;
    auto out = rename_step(reg.agents, snap, wanted, node, rule);
    if (!out) reg.agents = std::move(before);
    return out;
  });
  if (!step) return fail(step.error().message());
  if (!*step) return tl::make_unexpected(step->error());
  journal_renames(registry, snap, wanted, **step);
  return Renamed{snap.name, wanted};
}

Result<Renamed, Error> rename_agent(const std::filesystem::path& registry, std::string_view source,
                                    std::string_view new_name, std::optional<std::string> node) {
  return rename_agent_displacing(registry, source, new_name, std::move(node), nullptr);
}

}  // namespace jiv::rename
