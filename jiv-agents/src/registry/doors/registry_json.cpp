/*
 * Loads the registry document, checks its schema version and rows, brings older field spellings
 * into line, and prints a JSON listing of the agents. entries_of_document does the checking: rows
 * pass row_fault first, and the accepted copies then go through backfill_row_aliases, so the
 * listing sees one set of field names. registry_json_logic_at builds the listing from those rows
 * and a given time, which decides whether a stored liveness value is still served. Warnings and
 * errors go to stderr, and stdout carries only the listing.
 */
#include "registry/doors/registry_json.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/state/registry_store.h"

namespace jiv::registry_json {

namespace {

constexpr uint64_t kUnderstood = 40;
// In seconds, both ends included: a value measured at 1000 is fresh from 1000 to 1120 and stale at
// 1121.
constexpr uint64_t kFreshWindow = 120;

Json text_or_null(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return nullptr;
  return *it;
}

std::optional<std::string> opt_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool fresh_at(const std::optional<std::string>& measured_at, uint64_t now, std::optional<uint64_t>* at = nullptr) {
  if (!measured_at) return false;
  auto secs = time_text::rfc3339_like_to_secs(*measured_at);
  if (at) *at = secs;
  if (!secs) return false;
  // A time ahead of now is not fresh; testing now >= *secs first also keeps the unsigned
  // subtraction from wrapping around.
  return now >= *secs && now - *secs <= kFreshWindow;
}

}  // namespace

// Follows the same window as fresh_at but tells an old value from one without a usable time. With
// a measurement at 1000, now=1100 gives "fresh", while now=1200 and now=900 both give "stale".
std::string served_liveness_basis(const std::optional<std::string>& liveness,
                                  const std::optional<std::string>& measured_at, uint64_t now) {
  if (!liveness || !measured_at) return "never-measured";
  auto secs = time_text::rfc3339_like_to_secs(*measured_at);
  if (!secs) return "never-measured";
  return now >= *secs && now - *secs <= kFreshWindow ? "fresh" : "stale";
}

bool row_terminal(const Json& row) {
  auto st = row.find("status");
  if (st == row.end() || !st->is_string()) return false;
  const auto& s = st->get_ref<const std::string&>();
  return s == "permanent_dead" || s == "orphaned" || s == "exited" || s == "failed";
}

// Claude rows resume by short_id, the other listed harnesses by harness_session_id. An empty or
// missing short_id falls back to harness_session_id, and an unlisted harness uses it too; the
// result is empty when that is missing as well.
std::string resume_session_id(const Json& row, const std::string& harness) {
  auto hsid = opt_text(row, "harness_session_id");
  std::optional<std::string> id;
  if (harness == "claude") id = opt_text(row, "short_id");
  if (harness == "agy" || harness == "codex" || harness == "gemini" || harness == "opencode" ||
      harness == "cursor-agent")
    id = hsid;
  if (id && !id->empty()) return *id;
  return hsid.value_or("");
}

Json registry_json_logic_at(const std::vector<Json>& rows, uint64_t now) {
  Json agents = Json::array();
  for (const auto& row : rows) {
    Json o = Json::object();
    o["name"] = text_or_null(row, "name");
    auto h = row.find("harness");
    // Without a string harness the session_id is null, even when the row has a harness_session_id;
    // that field is still shown on its own below.
    std::string sid = h != row.end() && h->is_string() ? resume_session_id(row, h->get<std::string>()) : "";
    o["session_id"] = sid.empty() ? Json(nullptr) : Json(sid);
    o["harness_session_id"] = text_or_null(row, "harness_session_id");
    auto st = row.find("status");
    o["status"] = st != row.end() && st->is_string() ? *st : Json("live");
    auto rl = row.find("role_level");
    o["role_level"] = rl != row.end() ? *rl : Json(nullptr);
    o["role_scope"] = text_or_null(row, "role_scope");
    o["spawned_by_session"] = text_or_null(row, "spawned_by_session");
    o["spawned_by_harness"] = text_or_null(row, "spawned_by_harness");
    o["lineage_reason"] = text_or_null(row, "lineage_reason");
    o["origin"] = text_or_null(row, "origin");
    auto liveness = opt_text(row, "liveness");
    auto measured = opt_text(row, "liveness_measured_at");
    // A value outside the window is withheld as null, and liveness_basis says why, so a reader
    // cannot take an old reading for a present one.
    o["liveness"] = liveness && fresh_at(measured, now) ? Json(*liveness) : Json(nullptr);
    o["liveness_basis"] = served_liveness_basis(liveness, measured, now);
    agents.push_back(std::move(o));
  }
  Json out = Json::object();
  out["agents"] = std::move(agents);
  return out;
}

Json registry_json_logic(const std::vector<Json>& rows) {
  return registry_json_logic_at(rows, time_text::now_epoch_secs());
}

namespace {

// Upper bound for the writer floor: a stored floor above it is discarded, and the schema version
// used in its place is capped to it.
constexpr uint64_t kNewestWriterFloor = 4'294'967'295;

/// A non-negative integer value, or none.
std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

const Json* member(const Json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

/// None, or Some("value") with debug escapes, as the row messages show a text.
std::string some_text(const Json* v) {
  if (!v || !v->is_string()) return "None";
  return "Some(" + text::debug_quoted(v->get_ref<const std::string&>()) + ")";
}

std::string quoted_name(const Json& row) {
  const Json* n = member(row, "name");
  return text::debug_quoted(n && n->is_string() ? n->get_ref<const std::string&>() : std::string("?"));
}

bool accepted_status(std::string_view s) {
  for (const char* w : {"spawning", "ready", "idle", "busy", "live", "restarting", "orphaned", "failed", "exited",
                        "permanent_dead"})
    if (s == w) return true;
  return false;
}

/// The first fault of row `i`, or nothing; warns of a legacy row whose two identity fields differ.
std::optional<std::string> row_fault(const Json& row, size_t i, bool legacy) {
  if (!row.is_object()) return fmt::format("registry row {} is not a JSON object", i);
  const Json* provider = member(row, "provider");
  const Json* harness = member(row, "harness");
  // A legacy row may be identified by its provider alone; otherwise the harness itself must be a
  // valid token.
  if (!is_identity_token(harness) && !(legacy && is_identity_token(provider)))
    return fmt::format("registry row {} has no valid identity token (provider={}, harness={})", i,
                       some_text(provider), some_text(harness));
  if (provider && provider->is_string() && !is_identity_token(provider))
    return fmt::format("registry row {} has invalid provider={}", i, some_text(provider));
  if (legacy && is_identity_token(provider) && is_identity_token(harness) && *provider != *harness)
    std::fprintf(stderr,
                 "jiv agents: warning: registry row %s has provider=%s and harness=%s (diverged); harness wins for "
                 "identity\n",
                 quoted_name(row).c_str(), some_text(provider).c_str(), some_text(harness).c_str());
  // A missing or null status passes; any other value must be one of the accepted words.
  if (const Json* st = member(row, "status")) {
    if (!st->is_string() && !st->is_null())
      return fmt::format("registry row {} has non-string status={}", i, json_text::compact_dumps(*st, false));
    if (st->is_string() && !accepted_status(st->get_ref<const std::string&>()))
      return fmt::format("registry row {} has status={}", i, text::debug_quoted(st->get_ref<const std::string&>()));
  }
  for (const char* key : {"name", "cwd", "log_path"})
    if (!row.contains(key)) return fmt::format("registry row {} missing required field '{}'", i, key);
  return std::nullopt;
}

// The literal text "null" is treated as no session id, like an empty string.
bool usable_session(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty() && v->get_ref<const std::string&>() != "null";
}

}  // namespace

// A token is non-empty, unchanged by lower-casing and free of Unicode spaces: "codex" passes,
// "Codex" and "my agent" do not. A null pointer, which member returns for a missing key, is simply
// not a token.
bool is_identity_token(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty() || text::unicode_lower(s) != s) return false;
  for (size_t i = 0; i < s.size();) {
    auto cp = text::decode_lenient(s, i);
    if (cp.valid && text::is_unicode_space(cp.cp)) return false;
    i += cp.len;
  }
  return true;
}

// Edits the row in place, in an order that matters: a legacy row's harness is filled from its
// provider first, because the choice of the harness-specific session field below reads it.
void backfill_row_aliases(Json& row, bool legacy) {
  if (!row.is_object()) return;
  if (legacy) {
    const bool p = is_identity_token(member(row, "provider")), h = is_identity_token(member(row, "harness"));
    // At most one of the two copies can run; when both tokens are valid and differ, both stay as
    // stored.
    if (p && !h) row["harness"] = row["provider"];
    if (h && !p) row["provider"] = row["harness"];
  }
  if (const Json* h = member(row, "harness"); h && h->is_string()) {
    const auto& harness = h->get_ref<const std::string&>();
    const char* specific = harness == "codex"    ? "codex_session_id"
                           : harness == "claude" ? "claude_session_uuid"
                           : harness == "gemini" ? "gemini_session_id"
                                                 : nullptr;
    if (specific) {
      // The general field wins when usable and overwrites the specific one; otherwise the specific
      // one fills it. A codex row with only codex_session_id="abc" ends with
      // harness_session_id="abc" as well.
      if (usable_session(member(row, "harness_session_id")))
        row[specific] = row["harness_session_id"];
      else if (usable_session(member(row, specific)))
        row["harness_session_id"] = row[specific];
    }
  }
  auto found = row.find("claude_short_id");
  if (found == row.end()) return;
  // The last key takes the removed one's place, as the stored rows have always been edited.
  Json legacy_id = std::move(*found);
  // The value is moved out before its key is removed, and short_id is looked up only afterwards,
  // since the removal moves another member of the row.
  registry_store::swap_remove(row, "claude_short_id");
  if (!legacy_id.is_string() || legacy_id.get_ref<const std::string&>().empty()) return;
  const Json* short_id = member(row, "short_id");
  if (short_id && short_id->is_string() && !short_id->get_ref<const std::string&>().empty()) {
    if (*short_id != legacy_id)
      std::fprintf(stderr,
                   "jiv agents: warning: registry row %s carries short_id=%s and legacy claude_short_id=%s; keeping "
                   "short_id\n",
                   quoted_name(row).c_str(), text::debug_quoted(short_id->get_ref<const std::string&>()).c_str(),
                   text::debug_quoted(legacy_id.get_ref<const std::string&>()).c_str());
    return;
  }
  row["short_id"] = std::move(legacy_id);
}

Result<std::vector<Json>, LoadError> entries_of_document(const Json& doc, const std::filesystem::path& registry) {
  if (!doc.is_object()) return Err(LoadError{"registry top-level is not a JSON object"});
  std::optional<uint64_t> version;
  if (const Json* sv = member(doc, "schema_version")) version = non_negative(*sv);
  if (!version || *version == 0)
    return Err(LoadError{fmt::format("registry has schema_version={}; this jiv understands {}",
                                     version ? fmt::format("Some({})", *version) : std::string("None"), kUnderstood)});
  const bool newer = *version > kUnderstood;
  if (newer) {
    std::optional<uint64_t> floor;
    if (const Json* mw = member(doc, "min_writer_version")) floor = non_negative(*mw);
    // Without a usable floor the schema version itself serves: version 42 with no
    // min_writer_version gives 42, above 40, and is announced as incompatible, while version 42
    // with a floor of 40 is announced as additive. The floor affects only this message; the rows
    // are still read.
    if (!floor || *floor > kNewestWriterFloor) floor = std::min(*version, kNewestWriterFloor);
    const Json* rev = member(doc, "writer_rev");
    std::fprintf(stderr, "jiv agents: registry at %s has schema_version=%llu, min_writer_version=%llu; %s; writer_rev=%s\n",
                 registry.string().c_str(), static_cast<unsigned long long>(*version),
                 static_cast<unsigned long long>(*floor),
                 *floor > kUnderstood ? "incompatible; writes are refused until this jiv is upgraded"
                                      : "additive; unknown fields preserved; writes allowed",
                 rev && rev->is_string() ? rev->get_ref<const std::string&>().c_str() : "unstamped");
  }
  const Json* rows = member(doc, "agents");
  // entries is consulted only when agents is absent; an agents value that is not an array, null
  // included, is an error. With neither key the result is an empty list and not a failure.
  if (!rows) rows = member(doc, "entries");
  std::vector<Json> out;
  if (!rows) return out;
  if (!rows->is_array()) return Err(LoadError{"registry 'agents' field is not a list"});
  const bool legacy = *version < 15;
  std::vector<size_t> skipped;
  for (size_t i = 0; i < rows->size(); ++i) {
    const Json& row = (*rows)[i];
    if (auto fault = row_fault(row, i, legacy)) {
      // At an understood schema one faulty row fails the whole load; at a newer one the row may
      // have a form not known here, so it is left out and its index reported.
      if (!newer) return Err(LoadError{*fault});
      skipped.push_back(i);
      continue;
    }
    out.push_back(row);
  }
  if (!skipped.empty()) {
    std::string list;
    for (size_t i : skipped) list += (list.empty() ? "" : ", ") + std::to_string(i);
    std::fprintf(stderr,
                 "jiv agents: registry at %s: skipped row(s) [%s] this jiv cannot represent at this schema_version. "
                 "Those agents are invisible to this process until it is upgraded.\n",
                 registry.string().c_str(), list.c_str());
  }
  // Comes after the checks, which judge the fields as stored; only the copies in out change, not
  // the document.
  for (auto& row : out) backfill_row_aliases(row, legacy);
  return out;
}

Result<std::vector<Json>, LoadError> load_registry_entries(const std::filesystem::path& registry) {
  auto doc = registry_store::read(registry);
  if (!doc) return Err(LoadError{doc.error().message()});
  return entries_of_document(*doc, registry);
}

Result<std::vector<Json>, LoadError> read_registry_entries(const std::filesystem::path& registry) {
  return load_registry_entries(registry);
}

// Returns 2 for stray arguments, 12 when the registry cannot be loaded and 0 once the listing is
// printed, so a caller can tell a failed load from an empty registry, which prints an empty agents
// list.
int run_registry_json(std::span<const std::string> rest, const paths::AgentsHome& home) {
  if (!rest.empty()) {
    std::fprintf(stderr, "jiv-agents: registry-json takes no arguments (got: %s)\n", rest[0].c_str());
    return 2;
  }
  auto rows = load_registry_entries(home.registry_json());
  if (!rows) {
    std::fprintf(stderr, "jiv agents registry-json: registry load failed: %s\n",
                 text::visible_controls(rows.error().message(), text::LineFeeds::Keep).c_str());
    return 12;
  }
  std::string text = json_text::python_dumps(registry_json_logic(*rows), false);
  std::printf("%s\n", text.c_str());
  return 0;
}

}  // namespace jiv::registry_json
