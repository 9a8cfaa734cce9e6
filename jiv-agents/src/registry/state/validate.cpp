#include "registry/state/validate.h"

#include <cstdlib>

#include <fmt/format.h>

#include "home/paths/containment.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_guard.h"

#ifndef JIV_LIB_SOURCE_DIR
#define JIV_LIB_SOURCE_DIR ""
#endif
#ifndef JIV_LIB_BUILD_DIR
#define JIV_LIB_BUILD_DIR ""
#endif

namespace jiv::state {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string q(const std::string& s) { return json_text::quote(s, false); }

std::string lower(std::string_view s) { return identity::ascii_lower(s); }

std::optional<fs::path> executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return paths::canonical_or_given(exe);
}

bool has_entry(const fs::path& dir, const char* name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / name, ec));
}

std::optional<fs::path> climb_for_git(fs::path dir) {
  for (;;) {
    if (has_entry(dir, ".git")) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

std::string effective_harness(const RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

IdentitySignature identity_signature(const RegistryEntry& row) {
  return {row.name, row.short_id, effective_harness(row), row.harness_session_id.value_or("")};
}

std::set<IdentitySignature> signatures_of(const std::vector<RegistryEntry>& rows) {
  std::set<IdentitySignature> out;
  for (const auto& r : rows) out.insert(identity_signature(r));
  return out;
}

identity::TakenSet taken_handles(const std::vector<RegistryEntry>& rows) {
  identity::TakenSet out;
  for (const auto& r : rows) {
    out.insert(lower(r.name));
    if (!r.short_id.empty()) out.insert(lower(r.short_id));
    std::vector<std::string> sessions;
    if (r.harness_session_id) sessions.push_back(*r.harness_session_id);
    if (r.related_session_id) sessions.push_back(*r.related_session_id);
    if (auto h = identity::jiv_handle(r.jiv_id, sessions)) out.insert(*h);
    if (r.harness_session_id && !r.harness_session_id->empty()) {
      out.insert(identity::canonical_handle(*r.harness_session_id));
      out.insert(identity::legacy_suffix_handle(*r.harness_session_id));
    }
  }
  return out;
}

Result<void, StateError> validate_changed_identities(const std::set<IdentitySignature>& before,
                                                     const std::vector<RegistryEntry>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const RegistryEntry& r = rows[i];
    if (before.count(identity_signature(r))) continue;
    std::set<std::string> names_set{r.name};
    if (!r.short_id.empty()) names_set.insert(r.short_id);
    std::vector<std::string> names(names_set.begin(), names_set.end());
    std::vector<std::string> sessions;
    std::optional<std::string> legacy;
    if (r.harness_session_id && !r.harness_session_id->empty()) {
      std::set<std::string> s{*r.harness_session_id, identity::canonical_handle(*r.harness_session_id)};
      sessions.assign(s.begin(), s.end());
      legacy = identity::legacy_suffix_handle(*r.harness_session_id);
    }
    auto collide = [&](const std::string& ident, const RegistryEntry& o) {
      return StateError::invariant(fmt::format(
          "registry identity {} for new or changed row {} collides with row {}; use a different name or the full "
          "session id",
          q(ident), q(r.name), q(o.name)));
    };
    for (size_t j = 0; j < rows.size(); ++j) {
      if (j == i) continue;
      const RegistryEntry& o = rows[j];
      for (const auto& x : names) {
        bool hit = x == o.name || (!o.short_id.empty() && x == o.short_id) ||
                   (o.harness_session_id && identity::session_handle_tier(x, *o.harness_session_id).has_value());
        if (hit) return Err(collide(x, o));
      }
      if (o.harness_session_id) {
        for (const auto& s : sessions)
          if (identity::session_handle_tier(s, *o.harness_session_id) == 0u) return Err(collide(s, o));
        if (legacy && identity::session_handle_tier(*legacy, *o.harness_session_id) == 0u)
          return Err(collide(*legacy, o));
      }
    }
  }
  return {};
}

Result<void, StateError> validate_resolvable_handle(const RegistryEntry& row) {
  if (row.pid && row.pid_start_time) return {};
  if (row.log_path && !row.log_path->empty()) return {};
  if (row.harness && !row.harness->empty() && row.harness_session_id && !row.harness_session_id->empty()) return {};
  return Err(StateError::invariant(fmt::format(
      "registry row '{}' carries no resolvable handle: needs one of (pid + pid_start_time), log_path, or (harness + "
      "harness_session_id)",
      row.name)));
}

bool in_build_tree(const fs::path& path) {
  fs::path dir = path.parent_path();
  for (int i = 0; i < 6 && !dir.empty(); ++i) {
    std::error_code ec;
    // CMake leaves its cache at the top of every build tree it configures.
    if (fs::is_regular_file(dir / "CACHEDIR.TAG", ec) || fs::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return false;
}

Result<void, StateError> refuse_source_ahead_schema_bump(const fs::path& registry, uint64_t v) {
  if (v >= kRegistrySchemaVersion) return {};
  fs::path p = paths::canonical_or_given(registry);
  fs::path shared = paths::canonical_or_given(paths::AgentsHome::shared_registry_json());
  auto exe = executable();
  if (!exe) return {};
  std::optional<fs::path> home;
  if (auto h = env::var("HOME")) home = paths::canonical_or_given(*h);
  if (!paths::same_place(p, shared)) return {};

  auto refuse = [&](const fs::path& root) {
    return Err(StateError::source_ahead_bump(registry.string(), static_cast<uint32_t>(v), kRegistrySchemaVersion,
                                             root.string()));
  };
  std::optional<fs::path> root;
  fs::path dir = exe->parent_path();
  for (int i = 0; i < 6; ++i) {
    if (home && paths::components_equal(dir, *home)) break;
    if (has_entry(dir, ".git")) {
      root = dir;
      break;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  bool build_tree = in_build_tree(*exe);
  fs::path source_dir = JIV_LIB_SOURCE_DIR;
  if (!root && build_tree && !source_dir.empty()) {
    fs::path two_up = source_dir.parent_path().parent_path();
    if (!(home && paths::components_equal(two_up, *home))) root = two_up;
  }
  if (root && !paths::lies_within(p, *root)) return refuse(*root);
  if (build_tree) {
    fs::path build_dir = JIV_LIB_BUILD_DIR;
    if (!build_dir.empty() && climb_for_git(build_dir)) return {};
    if (!source_dir.empty())
      if (auto src_root = climb_for_git(source_dir)) return refuse(*src_root);
  }
  return {};
}

Result<void, StateError> validate_registry_document_change(const fs::path& registry, const Json& current,
                                                           const Json& proposed) {
  JIV_ASSIGN_OR_RETURN(auto cur, decode_registry_value(registry, current));
  JIV_ASSIGN_OR_RETURN(auto next, decode_registry_value(registry, proposed));
  const StateError cannot = StateError::invariant("registry write cannot preserve every row at this writer version");
  if (cur.raw_rows != cur.registry.agents.size() || next.raw_rows != next.registry.agents.size()) return Err(cannot);
  if (cur.registry.min_writer_version.value_or(cur.registry.schema_version) > kRegistrySchemaVersion)
    return Err(cannot);
  JIV_TRY(refuse_source_ahead_schema_bump(registry, cur.registry.schema_version));
  uint64_t before = 0, after = 0;
  for (const auto& row : cur.registry.agents) before += is_live(row.status);
  for (const auto& row : next.registry.agents) after += is_live(row.status);
  JIV_TRY(registry_guard::check_env(registry, before, after));
  JIV_TRY(validate_changed_identities(signatures_of(cur.registry.agents), next.registry.agents));
  for (const auto& row : next.registry.agents) {
    JIV_TRY(validate_single_live_ref(row));
    bool known = false;
    for (const auto& old : cur.registry.agents)
      if (old.name == row.name) known = true;
    if (!known) JIV_TRY(validate_resolvable_handle(row));
  }
  return {};
}

WriteKey registry_write_key(const RegistryEntry& row) { return {effective_harness(row), row.harness_session_id}; }

RegistryEntry* find_keyed_mut(Registry& reg, const WriteKey& key, std::string_view name) {
  auto full_match = [](const RegistryEntry& r, std::string_view s) {
    auto tier0 = [&](const std::optional<std::string>& id) {
      return id && identity::session_handle_tier(s, *id) == 0u;
    };
    if (tier0(r.harness_session_id) || tier0(r.related_session_id)) return true;
    for (const auto& p : r.predecessor_session_ids)
      if (identity::session_handle_tier(s, p) == 0u) return true;
    return false;
  };
  if (key.session_id) {
    for (auto& r : reg.agents)
      if (effective_harness(r) == key.harness && full_match(r, *key.session_id)) return &r;
  }
  if (reg.agents.empty()) return nullptr;
  RegistryEntry* first = nullptr;
  size_t named = 0;
  for (auto& r : reg.agents) {
    bool hit = r.name == name;
    for (const auto& a : r.aliases) hit = hit || a == name;
    if (hit) {
      if (!first) first = &r;
      ++named;
    }
  }
  if (named >= 2) return nullptr;
  if (first) return first;
  for (auto& r : reg.agents)
    if (full_match(r, name)) return &r;
  return nullptr;
}

}  // namespace jiv::state
