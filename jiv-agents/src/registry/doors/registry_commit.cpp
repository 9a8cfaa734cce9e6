#include "registry/doors/registry_commit.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text/visible.h"
#include "home/paths/paths.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/receipt/receipt.h"
#include "registry/state/accounting.h"
#include "registry/state/decode.h"
#include "registry/state/registry_store.h"
#include "registry/state/update.h"
#include "registry/state/validate.h"

namespace jiv::registry_commit {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSchemaFloor = state::REGISTRY_SCHEMA_VERSION;

std::optional<uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void refuse(const std::string& reason, const std::string& message) {
  Json o = Json::object();
  o["status"] = "refused";
  o["reason"] = reason;
  o["message"] = message;
  std::fprintf(stderr, "%s\n", json_text::compact_dumps(o, false).c_str());
}

// Error lines name paths and rows from the request and the store.
void err_line(const std::string& s) {
  std::fprintf(stderr, "%s\n", text::visible_controls(s, text::LineFeeds::Keep).c_str());
}

fs::path canonical_loose(const fs::path& p) { return paths::resolve_loose(p); }

}  // namespace

std::string writer_mark() { return state::build_commit_id() + "/registry-commit"; }

Result<Json, Refusal> merge(Json stored, const Json& request, uint64_t writer, const Json& rows) {
  if (!stored.is_object()) return Err(Refusal{"invalid_registry", "registry root is not an object"});
  std::optional<uint64_t> stored_version;
  if (auto sv = stored.find("schema_version"); sv != stored.end()) stored_version = non_negative(*sv);
  if (!stored_version) return Err(Refusal{"invalid_registry", "schema_version is not an integer"});
  uint64_t min_writer = *stored_version;
  if (auto mw = stored.find("min_writer_version"); mw != stored.end())
    if (auto v = non_negative(*mw)) min_writer = *v;
  if (min_writer > writer)
    return Err(Refusal{"writer_too_old",
                       fmt::format("min_writer_version={} exceeds writer schema_version={}", min_writer, writer)});
  auto agents = stored.find("agents");
  if (agents == stored.end() || !agents->is_array()) return Err(Refusal{"invalid_registry", "agents is not an array"});
  const Json& old_rows = *agents;
  std::vector<bool> matched(old_rows.size(), false);
  auto sid_of = [](const Json& row) -> std::optional<std::string> {
    auto s = text_of(row, "harness_session_id");
    if (!s || s->empty()) return std::nullopt;
    return s;
  };
  // The stored rows by session id, by name, and by name among those without a
  // session id, each in stored order: every request row finds its match in a
  // lookup rather than a scan, so a large merge stays linear under the lock. A
  // queue's matched front entries are passed once and for all.
  using Queue = std::vector<size_t>;
  struct Cursor {
    Queue rows;
    size_t next = 0;
  };
  std::unordered_map<std::string, Cursor> by_sid, by_name, by_name_unsessioned;
  for (size_t i = 0; i < old_rows.size(); ++i) {
    auto sid = sid_of(old_rows[i]);
    if (sid) by_sid[*sid].rows.push_back(i);
    if (auto name = text_of(old_rows[i], "name")) {
      by_name[*name].rows.push_back(i);
      if (!sid) by_name_unsessioned[*name].rows.push_back(i);
    }
  }
  auto first_unmatched = [&](std::unordered_map<std::string, Cursor>& in,
                             const std::string& key) -> std::optional<size_t> {
    auto it = in.find(key);
    if (it == in.end()) return std::nullopt;
    Cursor& c = it->second;
    while (c.next < c.rows.size() && matched[c.rows[c.next]]) ++c.next;
    if (c.next == c.rows.size()) return std::nullopt;
    return c.rows[c.next];
  };
  Json merged_rows = Json::array();
  for (const auto& req : rows) {
    std::optional<size_t> hit;
    auto req_sid = sid_of(req);
    auto req_name = text_of(req, "name");
    if (req_sid) {
      hit = first_unmatched(by_sid, *req_sid);
      if (!hit && req_name) hit = first_unmatched(by_name_unsessioned, *req_name);
    } else if (req_name) {
      hit = first_unmatched(by_name, *req_name);
    }
    Json row = req;
    if (hit) {
      matched[*hit] = true;
      const Json& old = old_rows[*hit];
      if (old.is_object()) {
        for (auto it = old.begin(); it != old.end(); ++it) {
          const std::string& k = it.key();
          if (k == "claude_short_id" || k == "codex_session_id" || k == "gemini_session_id" ||
              k == "claude_session_uuid")
            continue;
          if (!row.contains(k)) row[k] = it.value();
        }
      }
    }
    merged_rows.push_back(std::move(row));
  }
  if (*stored_version > writer)
    for (bool m : matched)
      if (!m)
        return Err(Refusal{"row_loss_under_skew", "payload omits one or more rows from the newer on-disk registry"});
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& k = it.key();
    if (k == "op" || k == "path" || k == "agents" || k == "replace" || k == "revision" || k == "schema_version")
      continue;
    stored[k] = it.value();
  }
  stored["agents"] = std::move(merged_rows);
  stored["schema_version"] = std::max({writer, *stored_version, kSchemaFloor});
  stored["min_writer_version"] = std::max(min_writer, kSchemaFloor);
  stored["writer_rev"] = writer_mark();
  return stored;
}

int run(std::span<const std::string> rest) {
  if (!rest.empty()) {
    err_line(fmt::format("registry-commit takes no arguments (got: {})", rest[0]));
    return 2;
  }
  auto input = safe_read::read_request("input/output error");
  if (!input) {
    err_line("registry-commit: stdin read failed: " + input.error());
    return 2;
  }
  std::string perr;
  auto parsed = json_text::parse(*input, &perr);
  if (!parsed) {
    err_line("registry-commit: bad payload: " + perr);
    return 2;
  }
  const Json& req = *parsed;
  auto path_text = text_of(req, "path");
  if (!path_text || path_text->empty()) {
    err_line("registry-commit: payload has no path");
    return 2;
  }
  fs::path path = *path_text;
  if (path.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) {
      err_line("registry-commit: cannot resolve path: " + ec.message());
      return 1;
    }
    path = cwd / path;
  }
  // Only this agents home's own registry is served: a request must not be able to
  // open, fence or write whatever file it names.
  fs::path own = paths::AgentsHome::from_env().registry_json();
  if (own.is_relative()) {
    std::error_code ec;
    own = fs::current_path(ec) / own;
  }
  if (!paths::components_equal(canonical_loose(path), canonical_loose(own))) {
    err_line(
        fmt::format("registry-commit: payload path {} is not this agents home's registry {}; send the path of "
                    "the registry in JIV_AGENTS_HOME",
                    path.string(), own.string()));
    return 2;
  }
  path = own;

  if (text_of(req, "op") == std::optional<std::string>("read")) {
    auto v = registry_store::read_versioned(path);
    if (!v) {
      err_line("registry-commit read: " + v.error().message());
      return 1;
    }
    Json out = Json::object();
    out["status"] = "read";
    out["document"] = std::move(v->document);
    out["revision"] = v->revision;
    std::printf("%s\n", json_text::compact_dumps(out, false).c_str());
    return 0;
  }
  std::optional<uint64_t> schema;
  if (auto it = req.find("schema_version"); it != req.end()) schema = non_negative(*it);
  if (!schema) {
    err_line("registry-commit: payload has no integer schema_version");
    return 2;
  }
  auto agents = req.find("agents");
  bool rows_ok = agents != req.end() && agents->is_array();
  if (rows_ok)
    for (const auto& r : *agents) rows_ok = rows_ok && r.is_object();
  if (!rows_ok) {
    err_line("registry-commit: payload agents must be an array of objects");
    return 2;
  }
  std::optional<int64_t> revision;
  if (auto it = req.find("revision"); it != req.end()) {
    if (it->is_number_unsigned()) {
      if (it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        revision = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
      revision = it->get<int64_t>();
    }
  }
  if (!revision) {
    err_line("registry-commit: read the table revision before writing");
    return 2;
  }

  bool replace = false;
  if (auto it = req.find("replace"); it != req.end() && it->is_boolean()) replace = it->get<bool>();
  // A replacement document depends on the request alone, so it is decoded and
  // its identities indexed before the graph lock is taken; its verdicts are
  // still given in their usual order under the lock. A document of a newer
  // schema is decoded under the lock as before, since decoding it announces the
  // schema and that announcement follows the stored document's; so is any
  // document while verbose decoding notes are on, for the same reason.
  Json after;
  std::optional<Result<state::PreparedDocument, state::StateError>> prepared;
  if (replace) {
    after = Json::object();
    after["schema_version"] = *schema;
    after["agents"] = *agents;
    if (*schema <= state::kRegistrySchemaVersion && env::var("JIV_VERBOSE") != "1")
      prepared = state::prepare_registry_document(path, after);
  }

  auto write = registry_store::begin(path);
  if (!write) {
    err_line("registry-commit: " + write.error().message());
    return 1;
  }
  if (write->revision() != *revision) {
    refuse("revision_conflict", "registry changed since read. Reload before applying the mutation again.");
    return 3;
  }
  Json before = write->document();
  if (!replace) {
    auto m = merge(before, req, *schema, *agents);
    if (!m) {
      refuse(m.error().reason, m.error().message());
      return 3;
    }
    after = std::move(*m);
  }
  // A replace is judged against the stored document, like a merge, so that an
  // empty or shrunken list cannot wipe live rows past the guard; its own writer
  // level is checked as well.
  // The stored document is decoded first, as its schema announcement comes first.
  auto b = state::decode_registry_value(path, before);
  if (!prepared) prepared = state::prepare_registry_document(path, after);
  auto validated = [&]() -> Result<void, state::StateError> {
    if (!b) return Err(b.error());
    if (!*prepared) return Err(prepared->error());
    JIV_TRY(state::validate_prepared_change(path, *b, **prepared));
    if (replace) JIV_TRY(state::validate_prepared_change(path, (*prepared)->decoded, **prepared));
    return {};
  }();
  if (!validated) {
    err_line("registry-commit: " + validated.error().message());
    return 3;
  }
  auto changed = std::move(*write).commit(after);
  if (!changed) {
    err_line("registry-commit: write failed: " + changed.error().message());
    return 1;
  }
  state::account_for_removed_rows(path, b->registry.agents, (*prepared)->decoded.registry.agents,
                                  receipt::RemovalKind::Lost);
  state::project_identity(path, b->registry.agents, (*prepared)->decoded.registry.agents);
  Json out = Json::object();
  out["status"] = "written";
  out["revision"] = *changed ? *revision + 1 : *revision;
  out["changed"] = *changed;
  std::printf("%s\n", json_text::compact_dumps(out, false).c_str());
  return 0;
}

}  // namespace jiv::registry_commit
