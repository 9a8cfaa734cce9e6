/*
 * Decides whether a proposed registry document may replace the current one, and finds the row that
 * a write is aimed at. Both documents are decoded first, and the proposed one also gets an index
 * from handle to row position. The change then passes a chain of checks that stops at the first
 * error: no row lost in decoding, writer version, schema bump, live-row guard, identity
 * collisions, and finally the checks on single rows. Collisions are looked for just in rows whose
 * identity signature is absent from the current document, so the index and the row list must
 * describe the same rows in the same order.
 */
#include "registry/state/validate.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "home/paths/containment.h"
#include "home/paths/paths.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "registry/state/decode.h"
#include "registry/state/registry_guard.h"

#ifndef JIV_LIB_SOURCE_DIR
#define JIV_LIB_SOURCE_DIR ""
#endif
#ifndef JIV_LIB_BUILD_DIR
#define JIV_LIB_BUILD_DIR ""
#endif

namespace jiv::state::inline store {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

std::string q(const std::string& s) { return json_text::quote(s, false); }

std::string lower(std::string_view s) { return identity::ascii_lower(s); }

std::optional<fs::path> executable() {
  std::error_code ec;
  fs::path exe = census::own_executable(ec);
  if (ec) return std::nullopt;
  return paths::canonical_or_given(exe);
}

// Asks for the status of the entry itself, not of a link's target, so a dangling symlink still
// counts. An entry whose status cannot be read counts as missing. Files and directories are both
// accepted.
bool has_entry(const fs::path& dir, const char* name) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(dir / name, ec));
}

// Tests the given directory first, then each parent up to the filesystem root, with no limit on
// depth. The root is its own parent, so without that comparison the loop would never end.
std::optional<fs::path> climb_for_git(fs::path dir) {
  for (;;) {
    if (has_entry(dir, ".git")) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

// An empty harness is treated like a missing one, so both fall back to the older provider field.
std::string effective_harness(const RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

// The values that decide whether a row counts as changed. A missing session id and an empty one
// give the same signature, and a change to other fields, such as the status or the log path, does
// not cause a new collision check.
IdentitySignature identity_signature(const RegistryEntry& row) {
  return {row.name, row.short_id, effective_harness(row), row.harness_session_id.value_or("")};
}

std::set<IdentitySignature> signatures_of(const std::vector<RegistryEntry>& rows) {
  std::set<IdentitySignature> out;
  for (const auto& r : rows) out.insert(identity_signature(r));
  return out;
}

std::set<IdentitySignature> signatures_of(const std::vector<const RegistryEntry*>& rows) {
  std::set<IdentitySignature> out;
  for (const auto* r : rows) out.insert(identity_signature(*r));
  return out;
}

namespace {

// Names and short ids go in as lowercase, so a lookup in the set has to lowercase its text too. A
// session id adds its canonical and its legacy handle, not the full id.
void take_handles_of(const RegistryEntry& r, identity::TakenSet& out) {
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

}  // namespace

identity::TakenSet taken_handles(const std::vector<RegistryEntry>& rows) {
  identity::TakenSet out;
  for (const auto& r : rows) take_handles_of(r, out);
  return out;
}

identity::TakenSet taken_handles(const std::vector<const RegistryEntry*>& rows) {
  identity::TakenSet out;
  for (const auto* r : rows) take_handles_of(*r, out);
  return out;
}

namespace {

// Being the largest size_t, this loses every std::min against a real row position, so a lookup
// without a hit needs no special case.
constexpr size_t kNoRow = static_cast<size_t>(-1);

// The first two rows that hold a handle: enough to name the first row other
// than the one being checked.
struct FirstTwo {
  size_t a = kNoRow, b = kNoRow;
  // One row can add the same key twice, for instance when its full session id equals its canonical
  // handle. Ignoring the repeat keeps the second slot free for a different row.
  void add(size_t i) {
    if (a == i || b == i) return;
    if (a == kNoRow)
      a = i;
    else if (b == kNoRow)
      b = i;
  }
  // With a = 2 and b = 5, asking for 2 gives 5, while asking for 5 or 7 gives 2. If the row asked
  // about is the sole holder, b is still kNoRow and that is the result.
  size_t other_than(size_t i) const { return a != i ? a : b; }
};

using HandleRows = std::unordered_map<std::string, FirstTwo>;

// Nothing, or the collision of row `r` with row `o`, checked in the order the
// error names its identity: names, then session ids, then the legacy handle.
std::optional<StateError> pair_collision(const RegistryEntry& r, const RegistryEntry& o) {
  std::set<std::string> names_set{r.name};
  if (!r.short_id.empty()) names_set.insert(r.short_id);
  std::vector<std::string> sessions;
  std::optional<std::string> legacy;
  if (r.harness_session_id && !r.harness_session_id->empty()) {
    std::set<std::string> s{*r.harness_session_id, identity::canonical_handle(*r.harness_session_id)};
    sessions.assign(s.begin(), s.end());
    legacy = identity::legacy_suffix_handle(*r.harness_session_id);
  }
  auto collide = [&](const std::string& ident) {
    return StateError::invariant(fmt::format(
        "registry identity {} for new or changed row {} collides with row {}; use a different name or the full "
        "session id",
        q(ident), q(r.name), q(o.name)));
  };
  // A name or short id collides on any match tier of the other row's session id, whereas the
  // session ids below collide on tier 0 alone. The set is sorted, so the error may cite the short
  // id before the name.
  for (const auto& x : names_set) {
    bool hit = x == o.name || (!o.short_id.empty() && x == o.short_id) ||
               (o.harness_session_id && identity::session_handle_tier(x, *o.harness_session_id).has_value());
    if (hit) return collide(x);
  }
  if (o.harness_session_id) {
    for (const auto& s : sessions)
      if (identity::session_handle_tier(s, *o.harness_session_id) == 0u) return collide(s);
    if (legacy && identity::session_handle_tier(*legacy, *o.harness_session_id) == 0u) return collide(*legacy);
  }
  return std::nullopt;
}

}  // namespace

// Every handle by which a row can be addressed, each pointing at the first rows
// that hold it. A session id of the `ses_` form matches exactly, any other
// ignoring ASCII case, so the two kinds are kept apart and the second is stored
// lowercased.
struct IdentityIndex {
  // Names and short ids are compared with their case kept, unlike folded session ids.
  HandleRows names, short_ids;
  HandleRows handles_exact, handles_folded;    // a session id, its head or its tail
  HandleRows sessions_exact, sessions_folded;  // a full session id only

  // Rows are added in ascending order, so the two positions kept for a key are the lowest ones.
  // The index stores copies of the strings and positions, not pointers into the rows.
  explicit IdentityIndex(const std::vector<RegistryEntry>& rows) {
    for (size_t j = 0; j < rows.size(); ++j) {
      const RegistryEntry& o = rows[j];
      names[o.name].add(j);
      if (!o.short_id.empty()) short_ids[o.short_id].add(j);
      if (!o.harness_session_id || o.harness_session_id->empty()) continue;
      const std::string& sid = *o.harness_session_id;
      bool exact = identity::is_ses_id(sid);
      HandleRows& handles = exact ? handles_exact : handles_folded;
      std::string full = exact ? sid : lower(sid);
      // The full id is copied here because the last insertion below moves the string away.
      handles[full].add(j);
      handles[identity::canonical_handle(sid)].add(j);
      handles[identity::legacy_suffix_handle(sid)].add(j);
      (exact ? sessions_exact : sessions_folded)[std::move(full)].add(j);
    }
  }

  // The first row other than `self` that the rows' checks would find `r`
  // colliding with, or kNoRow; each lookup is counted in `probes`.
  size_t first_collision(size_t self, const RegistryEntry& r, uint64_t& probes) const {
    size_t best = kNoRow;
    auto probe = [&](const HandleRows& m, const std::string& key) {
      ++probes;
      auto it = m.find(key);
      if (it != m.end()) best = std::min(best, it->second.other_than(self));
    };
    // The text being looked up does not say which kind of id it should match, so it is tried as it
    // stands and in lowercase. Text that is blank after trimming is skipped.
    auto probe_session = [&](const HandleRows& exact, const HandleRows& folded, std::string_view text) {
      std::string_view t = identity::trim_white_space(text);
      if (t.empty()) return;
      probe(exact, std::string(t));
      probe(folded, lower(t));
    };
    // Names and short ids share one space: a name may collide with another row's short id and the
    // other way round.
    for (const std::string* x : {&r.name, &r.short_id}) {
      if (x == &r.short_id && x->empty()) continue;
      probe(names, *x);
      probe(short_ids, *x);
      probe_session(handles_exact, handles_folded, *x);
    }
    if (r.harness_session_id && !r.harness_session_id->empty()) {
      const std::string& sid = *r.harness_session_id;
      for (const std::string& s : {sid, identity::canonical_handle(sid), identity::legacy_suffix_handle(sid)})
        probe_session(sessions_exact, sessions_folded, s);
    }
    return best;
  }
};

Result<void, StateError> validate_changed_identities(const std::set<IdentitySignature>& before,
                                                     const std::vector<RegistryEntry>& rows, uint64_t* probes) {
  return validate_changed_identities(before, rows, nullptr, probes);
}

// Rows whose signature is in `before` are skipped, so an old collision between two unchanged rows
// does not block a write. A changed row is still compared with unchanged ones. A passed index must
// have been built from these same rows, since the positions it returns are used on them.
Result<void, StateError> validate_changed_identities(const std::set<IdentitySignature>& before,
                                                     const std::vector<RegistryEntry>& rows, const IdentityIndex* index,
                                                     uint64_t* probes) {
  // Each changed row is looked up by its handles instead of being compared with
  // every other row: a replace of thousands of rows must not hold the lock for
  // the square of its size.
  std::optional<IdentityIndex> own;
  uint64_t count = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const RegistryEntry& r = rows[i];
    if (before.count(identity_signature(r))) continue;
    // Built at the first changed row and then reused, so a write that changes no identity never
    // pays for an index.
    if (!index) index = &own.emplace(rows);
    size_t j = index->first_collision(i, r, count);
    if (j == kNoRow) continue;
    ++count;
    // The index yields just a position; the pairwise check picks the identity that the error
    // names.
    if (auto e = pair_collision(r, rows[j])) {
      if (probes) *probes += count;
      return Err(std::move(*e));
    }
  }
  if (probes) *probes += count;
  return {};
}

std::shared_ptr<const IdentityIndex> index_identities(const std::vector<RegistryEntry>& rows) {
  return std::make_shared<const IdentityIndex>(rows);
}

// A pid needs its start time beside it because the system reuses pid numbers. A harness likewise
// needs a session id, while a log path is enough alone.
Result<void, StateError> validate_resolvable_handle(const RegistryEntry& row) {
  if (row.pid && row.pid_start_time) return {};
  if (row.log_path && !row.log_path->empty()) return {};
  if (row.harness && !row.harness->empty() && row.harness_session_id && !row.harness_session_id->empty()) return {};
  return Err(StateError::invariant(fmt::format(
      "registry row '{}' carries no resolvable handle: needs one of (pid + pid_start_time), log_path, or (harness + "
      "harness_session_id)",
      row.name)));
}

// Looks in at most six directories, starting with the one that holds the path: for /b/x/y/tool
// these are /b/x/y, /b/x, /b and /.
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

// `v` is the schema version of the current document, so an equal or newer one means no bump and
// passes at once. The check concerns the shared registry alone; another path passes, and so does a
// process that cannot find its own executable.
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
    // Stops before looking for .git in the home directory, so a home that is itself a git checkout
    // is not taken for the source root.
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
  // An executable in a build tree with no checkout found above it falls back to the compiled-in
  // source directory. The root is two levels up, so /w/p/x/y gives /w/p, unless that is the home
  // directory.
  if (!root && build_tree && !source_dir.empty()) {
    fs::path two_up = source_dir.parent_path().parent_path();
    if (!(home && paths::components_equal(two_up, *home))) root = two_up;
  }
  // A registry inside the checkout that the executable came from is not refused here.
  if (root && !paths::lies_within(p, *root)) return refuse(*root);
  // Reached when no root was found or when the registry lies inside it. A build directory with
  // .git in it or above it passes; otherwise a source directory with one refuses the bump and
  // names that checkout.
  if (build_tree) {
    fs::path build_dir = JIV_LIB_BUILD_DIR;
    if (!build_dir.empty() && climb_for_git(build_dir)) return {};
    if (!source_dir.empty())
      if (auto src_root = climb_for_git(source_dir)) return refuse(*src_root);
  }
  return {};
}

Result<PreparedDocument, StateError> prepare_registry_document(const fs::path& registry, const Json& document) {
  JIV_ASSIGN_OR_RETURN(auto decoded, decode_registry_value(registry, document));
  PreparedDocument out;
  // Indexed before the move below. Moving the decoded document keeps the row order, so the
  // positions stay right.
  out.identities = index_identities(decoded.registry.agents);
  out.decoded = std::move(decoded);
  return out;
}

Result<void, StateError> validate_registry_document_change(const fs::path& registry, const Json& current,
                                                           const Json& proposed) {
  JIV_ASSIGN_OR_RETURN(auto cur, decode_registry_value(registry, current));
  JIV_ASSIGN_OR_RETURN(auto next, prepare_registry_document(registry, proposed));
  return validate_prepared_change(registry, cur, next);
}

Result<void, StateError> validate_prepared_change(const fs::path& registry, const Decoded& cur,
                                                  const PreparedDocument& proposed) {
  const Decoded& next = proposed.decoded;
  const StateError cannot = StateError::invariant("registry write cannot preserve every row at this writer version");
  // Rows that failed to decode would vanish when the document is written back. With 5 raw rows and
  // 4 decoded ones, for example, the write is refused.
  if (cur.raw_rows != cur.registry.agents.size() || next.raw_rows != next.registry.agents.size()) return Err(cannot);
  // Without an explicit minimum writer version, the document's schema version stands in for it.
  if (cur.registry.min_writer_version.value_or(cur.registry.schema_version) > kRegistrySchemaVersion)
    return Err(cannot);
  JIV_TRY(refuse_source_ahead_schema_bump(registry, cur.registry.schema_version));
  // Live rows are counted on both sides so that the guard can judge the change in their number.
  uint64_t before = 0, after = 0;
  for (const auto& row : cur.registry.agents) before += is_live(row.status);
  for (const auto& row : next.registry.agents) after += is_live(row.status);
  JIV_TRY(registry_guard::check_env(registry, before, after));
  JIV_TRY(validate_changed_identities(signatures_of(cur.registry.agents), next.registry.agents,
                                      proposed.identities.get(), nullptr));
  // The views point into the names held by `cur`, which outlives the set and is not modified here.
  std::unordered_set<std::string_view> known;
  known.reserve(cur.registry.agents.size());
  for (const auto& old : cur.registry.agents) known.insert(old.name);
  for (const auto& row : next.registry.agents) {
    JIV_TRY(validate_single_live_ref(row));
    // Just names that are new to the registry need a resolvable handle, so an old row without one
    // does not block unrelated writes. A renamed row counts as new.
    if (!known.count(row.name)) JIV_TRY(validate_resolvable_handle(row));
  }
  return {};
}

WriteKey registry_write_key(const RegistryEntry& row) { return {effective_harness(row), row.harness_session_id}; }

// Tries three matches in order: the key's session id within the same harness, then name or alias,
// then `name` read as a full session id. A session id that matches nothing falls through to the
// name. The result points into the registry's rows, so adding or removing rows can invalidate it.
RegistryEntry* find_keyed_mut(Registry& reg, const WriteKey& key, std::string_view name) {
  auto full_match = [](const RegistryEntry& r, std::string_view s) {
    auto tier0 = [&](const std::optional<std::string>& id) {
      return id && identity::session_handle_tier(s, *id) == 0u;
    };
    if (tier0(r.harness_session_id) || tier0(r.related_session_id)) return true;
    // Earlier session ids count as well, so a write keyed by an older id still reaches the row
    // that replaced it.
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
  // Two rows answering to one name are ambiguous, so neither is returned and the last pass is not
  // tried. A row counts once even if both its name and an alias match.
  if (named >= 2) return nullptr;
  if (first) return first;
  // Unlike the first pass, this one ignores the harness.
  for (auto& r : reg.agents)
    if (full_match(r, name)) return &r;
  return nullptr;
}

}  // namespace jiv::state::inline store
