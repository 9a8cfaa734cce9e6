#include "registry/doors/registry_json.h"

#include <cstdio>

#include <fmt/format.h>

#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "os/process_proof/process_proof.h"
#include "registry/row/registry_entry.h"
#include "registry/state/registry_store.h"

namespace jiv::registry_json {

namespace {

constexpr uint64_t kUnderstood = 40;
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
  return now >= *secs && now - *secs <= kFreshWindow;
}

}  // namespace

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

Result<std::vector<Json>, LoadError> load_registry_entries(const std::filesystem::path& registry) {
  auto doc = registry_store::read(registry);
  if (!doc) return Err(LoadError{doc.error().message()});
  if (!doc->is_object()) return Err(LoadError{"registry top-level is not a JSON object"});
  std::optional<uint64_t> version;
  if (auto sv = doc->find("schema_version"); sv != doc->end()) {
    if (sv->is_number_unsigned())
      version = sv->get<uint64_t>();
    else if (sv->is_number_integer() && sv->get<int64_t>() >= 0)
      version = static_cast<uint64_t>(sv->get<int64_t>());
  }
  if (!version || *version == 0)
    return Err(LoadError{fmt::format("registry has schema_version={}; this jiv understands {}",
                                     version ? fmt::format("Some({})", *version) : std::string("None"), kUnderstood)});
  if (*version > kUnderstood)
    std::fprintf(stderr,
                 "jiv agents: warning: registry schema_version=%llu is newer than this jiv understands (%llu); "
                 "reading its rows anyway\n",
                 static_cast<unsigned long long>(*version), static_cast<unsigned long long>(kUnderstood));
  const Json* rows = nullptr;
  if (auto a = doc->find("agents"); a != doc->end() && a->is_array())
    rows = &*a;
  else if (auto e = doc->find("entries"); e != doc->end() && e->is_array())
    rows = &*e;
  std::vector<Json> out;
  if (!rows) return out;
  for (size_t i = 0; i < rows->size(); ++i) {
    const Json& row = (*rows)[i];
    if (!row.is_object()) return Err(LoadError{fmt::format("registry row {} is not a JSON object", i)});
    // The aliases are backfilled through the typed row; a row the typed reader
    // refuses (a status word of a newer build, say) is still shown as stored.
    Json copy = row;
    if (auto typed = state::decode_entry(row)) {
      typed->backfill_harness_aliases();
      if (typed->harness) copy["harness"] = *typed->harness;
      if (typed->harness_session_id) copy["harness_session_id"] = *typed->harness_session_id;
    }
    out.push_back(std::move(copy));
  }
  return out;
}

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
